// What the enqueue client uses of the client-server communication: the
// standalone-server connection and the request roads to it and through the
// high-availability layer.
#pragma once
#include <cstdint>

#include "text/orvtypes.h"

// Connects once to the standalone enqueue server: 0, or an error code.
ORV_API int ENSA_Connect(void);
// The communication buffer of the connection (null and 0 when there is none).
ORV_API void ENSA_GetComBuffer(uint8_t** buffer, int32_t* size);
// Sends a request in external form; with `wait` receives the answer, whose
// buffer may replace *answer. 0, or the request's return code.
ORV_API int ENSA_DoRequest(uint8_t* buffer, int32_t size, int wait, uint8_t** answer);
ORV_API int ENHA_DoRequest(uint8_t* buffer, int32_t size, int wait, uint8_t** answer);
