// Private to the shared-memory services and their tests.
#pragma once

// Forgets the process's segment entries and system number (tests).
void ShmTestReset(void);
