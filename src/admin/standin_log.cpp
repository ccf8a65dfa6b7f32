// stand-in: the real enqueue log file (enque/log_file) receives a header line,
// one line per request and the error lines of refused requests. Until it is
// built the log file is never open and nothing is written.
#include "admin/enqadm.h"

void EnqLogFileOpen(int) {}
bool EnqLogFileIsOpen() { return false; }
void EnqLogFileWrite(const ORV_UTF16*, ...) {}
void EnqLogRequest() {}
void EnqLogError(const ORV_UTF16*) {}
