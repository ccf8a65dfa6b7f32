// Stand-ins for the buffered layer's entry points that the NI core calls:
// its two sections come and go with NI, and a handle cannot yet be made
// buffered (the request is refused, so the caller keeps a plain handle).
#include "nisvc/nisvc.h"

NI_RC NiBufIInitSections(void) { return 0; }
NI_RC NiBufIExitSections(void) { return 0; }

NI_RC NiBufIHdlInit(NITAB_ENTRY*) { return NIECALL; }

NI_RC NiBufIWriteUserMsg(NITAB_ENTRY*, void*, const void*, int, int32_t) { return NIECALL; }
