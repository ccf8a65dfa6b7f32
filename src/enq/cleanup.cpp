// Owner clean-up operations: owner patterns, the clean-up and release-all
// requests, and the log limiter that keeps repeated failures from flooding
// the log.
#include "enq/cleanup.h"

#include "diag/param.h"
#include "diag/trace.h"
#include "enq/client.h"
#include "enqdef/ownerkey.h"
#include "enqdef/services.h"
#include "enq/wrappers.h"
#include "enqdef/opcodes.h"
#include "text/text.h"

namespace {

// ---- log limiter ------------------------------------------------------------------
// One per operation. At most 10 groups within a burst; once the burst is full,
// failures less than 300 s after the last written group are only counted.
struct Limiter {
  int64_t last;     // time of the last written group, seconds
  int32_t burst;    // groups written in the current burst
  int32_t skipped;  // failures not logged since the last written group
};

enum LimiterId { L_CLEANUP, L_CLEANCL, L_ROLLBACK, L_VBROLLBACK, L_DEQALL, L_DQ2ALL, L_COUNT };
Limiter limiters[L_COUNT];

#define ENQ_LIMIT_BURST 10
#define ENQ_LIMIT_QUIET 300      // seconds after which a full burst may log again
#define ENQ_LIMIT_RESTART 1500   // seconds after which the burst starts afresh
#define ENQ_LIMIT_CLOSE 10       // failures closer than this extend the burst

void logLimited(LimiterId which, const char16_t* id0, const char16_t* id1) {
  Limiter& l = limiters[which];
  const int64_t now = EnqGetUtcTime(nullptr);
  const int64_t d = now >= l.last ? now - l.last : l.last - now;
  if (d < ENQ_LIMIT_QUIET && l.burst >= ENQ_LIMIT_BURST) {
    l.skipped += 1;
    return;
  }
  DPTRC_LOG(id0, u"");
  DPTRC_LOG(id1, u"%32.32s", u"");
  if (l.skipped > 0) DPTRC_LOG(u"GHZ", u"% 5d", l.skipped);
  l.skipped = 0;
  l.last = now;
  if (l.burst >= 1 && d >= ENQ_LIMIT_QUIET) l.burst -= 1;
  if (d >= ENQ_LIMIT_RESTART) l.burst = 1;
  else if (d < ENQ_LIMIT_CLOSE) l.burst += 1;
}

// ---- helpers --------------------------------------------------------------------------

const ORV_UTF16 kBlankKey[ENQ_KEY_LN + 1] = {
    u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ',
    u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ',
    u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ',
    u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' ', 0};

// A send mode outside 0..2 is traced and taken as 1 (no wait).
int checkSendMode(int mode, const char16_t* op) {
  if (mode >= 0 && mode <= 2) return mode;
  DPTRC_ERR(TrcFileEnq, u"%s: invalid SendMode=%d", op, mode);
  return 1;
}

// Whether a caller's key is a NUL-terminated text of exactly 58 units; never
// reads past its NUL.
bool isWellFormedKey(const ORV_UTF16* key) {
  return key != nullptr && strnlenU16(key, ENQ_KEY_LN + 1) == ENQ_KEY_LN;
}

// Sends the clean-up (OPCODE_CLEANUP) of `pattern` with a blank update owner.
int sendCleanup(const ORV_UTF16* pattern) {
  ORV_UTF16 user[ENQ_KEY_LN + 1];
  memcpyU16(user, pattern, ENQ_KEY_LN);
  user[ENQ_KEY_LN] = 0;
  EnqOwnerBlock b{};
  b.User = user;
  b.UsVB = kBlankKey;
  return EnCcEnque(OPCODE_CLEANUP, &b);
}

int cleanupWith(const ORV_UTF16* pattern, LimiterId which, const char16_t* name) {
  int rc = sendCleanup(pattern);
  DPTRC(TrcFileEnq, 2, u"%s: Owner = %.*s, ReturnCode = %d\n", name, ENQ_KEY_LN, pattern, rc);
  if (rc != ORV_O_K) {
    logLimited(which, u"GI0", u"GI3");
    DPTRC_ERR(TrcFileEnq, u"%s(): Owner = %.*s, ReturnCode = %d\n", name, ENQ_KEY_LN, pattern, rc);
  }
  return rc;
}

// Sends a release-all of owner and update owner.
int sendDequeAll(const ORV_UTF16* owner, const ORV_UTF16* ownerVB, int sendMode) {
  DeqAllSetup(owner, ownerVB, sendMode);
  return DequeAll();
}

}  // namespace

void EnqOwnerPattern(ORV_UTF16* pattern, const ORV_UTF16* system, const ORV_UTF16* host, bool dotBlanks) {
  ORV_UTF16 p[ENQ_KEY_LN] = {};
  for (int i = 0; i < 24; ++i) p[i] = u'*';
  if (system != nullptr && system[0] != 0) {
    p[24] = system[0];
    p[25] = system[1];
  }
  // Keys carry 13 units of the host: a longer host in the pattern would
  // match no key at all.
  if (host != nullptr) memcpyU16(p + 26, host, strnlenU16(host, 13));
  for (ORV_UTF16& u : p)
    if (!isprintU16(u) || (dotBlanks && u == u' ')) u = u'.';
  // Any process of the owner: the process units of the keys match anything.
  for (int i = 0; i < ENQ_KEY_PROC_LN; ++i) p[ENQ_KEY_PID_POS + i] = u'*';
  memcpyU16(pattern, p, ENQ_KEY_LN);
}

int EnqCleanup(void) {
  ORV_UTF16 pattern[ENQ_KEY_LN];
  EnqOwnerPattern(pattern, EnqGetSystemNumber(), EnqGetLocalHost(), false);
  return cleanupWith(pattern, L_CLEANUP, u"EnqCleanup");
}

int EnqCleanCl(int client, const ORV_UTF16* host) {
  ORV_UTF16 digits[3];
  int c = client < 0 ? -client : client;
  digits[0] = static_cast<ORV_UTF16>(u'0' + (c / 10) % 10);
  digits[1] = static_cast<ORV_UTF16>(u'0' + c % 10);
  digits[2] = 0;
  ORV_UTF16 pattern[ENQ_KEY_LN];
  EnqOwnerPattern(pattern, digits, host, true);
  return cleanupWith(pattern, L_CLEANCL, u"EnqCleanCl");
}

int EnqCleanClThisSystem(void) {
  return EnqCleanCl(static_cast<int>(orvparam_parse_number(EnqGetSystemNumber())), EnqGetLocalHost());
}

int EnqRollback(int sendMode) {
  uint8_t used = 0;
  EnqOwnerKeyUsed(&used);
  if (used == 0) {
    DPTRC(TrcFileEnq, 2, u"EnqRollback: No action required\n");
    return ORV_O_K;
  }
  sendMode = checkSendMode(sendMode, u"EnqRollback");
  ORV_UTF16 owner[ENQ_KEY_LN], ownerVB[ENQ_KEY_LN];
  GetENKey(owner);
  GetENKVB(ownerVB);
  int rc = sendDequeAll(owner, ownerVB, sendMode);
  if (rc == ORV_O_K) {
    DPTRC(TrcFileEnq, 2, u"EnqRollback: Owner = %.*s, ReturnCode = %d\n", ENQ_KEY_LN, owner, rc);
    DPTRC(TrcFileEnq, 2, u"EnqRollback: OwnVB = %.*s, ReturnCode = %d\n", ENQ_KEY_LN, ownerVB, rc);
    return rc;
  }
  logLimited(L_ROLLBACK, u"GH0", u"GI4");
  DPTRC_ERR(TrcFileEnq, u"DequeAll() failed. Returncode = %d", rc);
  DPTRC_ERR(TrcFileEnq, u"EnqRollback: Owner = %.*s, ReturnCode = %d\n", ENQ_KEY_LN, owner, rc);
  DPTRC_ERR(TrcFileEnq, u"EnqRollback: OwnVB = %.*s, ReturnCode = %d\n", ENQ_KEY_LN, ownerVB, rc);
  return rc;
}

int EnqVBRollback(int sendMode) {
  uint8_t used = 0;
  EnqOwnerKeyUsed(&used);
  if (used == 0) {
    DPTRC(TrcFileEnq, 2, u"EnqVBRollback: No action required\n");
    return ORV_O_K;
  }
  sendMode = checkSendMode(sendMode, u"EnqVBRollback");
  ORV_UTF16 ownerVB[ENQ_KEY_LN];
  GetENKVB(ownerVB);
  int rc = sendDequeAll(ownerVB, ownerVB, sendMode);
  if (rc == ORV_O_K) {
    DPTRC(TrcFileEnq, 2, u"EnqVBRollback: OwnVB = %.*s, ReturnCode = %d\n", ENQ_KEY_LN, ownerVB, rc);
    return rc;
  }
  logLimited(L_VBROLLBACK, u"GH0", u"GI4");
  DPTRC_ERR(TrcFileEnq, u"DequeAll() failed. Returncode = %d", rc);
  DPTRC_ERR(TrcFileEnq, u"EnqVBRollback: OwnVB = %.*s, ReturnCode = %d\n", ENQ_KEY_LN, ownerVB, rc);
  return rc;
}

int EnqDeqAll(const ORV_UTF16* owner, int sendMode) {
  sendMode = checkSendMode(sendMode, u"EnqDeqAll");
  if (!isWellFormedKey(owner)) {
    logLimited(L_DEQALL, u"GI0", u"GI5");
    DPTRC_ERR(TrcFileEnq, u"EnqDeqAll (illegal EnqueueKey)");
    if (owner != nullptr) DPTRC_ERR(TrcFileEnq, u"Owner = %.*s\n", int(strnlenU16(owner, ENQ_KEY_LN)), owner);
    return ENQ_INVALID_REQUEST;
  }
  DPTRC(TrcFileEnq, 2, u"EnqDeqAll: Owner = %.*s\n", ENQ_KEY_LN, owner);
  int rc = sendDequeAll(owner, kBlankKey, sendMode);
  if (rc != ORV_O_K) {
    logLimited(L_DEQALL, u"GI0", u"GI4");
    DPTRC_ERR(TrcFileEnq, u"DequeAll() failed. Returncode = %d", rc);
    DPTRC_ERR(TrcFileEnq, u"Owner = %.*s, ReturnCode = %d\n", ENQ_KEY_LN, owner, rc);
  }
  return rc;
}

int EnqDq2All(const ORV_UTF16* owner, const ORV_UTF16* ownerVB, int sendMode) {
  sendMode = checkSendMode(sendMode, u"EnqDq2All");
  if (!isWellFormedKey(owner) || !isWellFormedKey(ownerVB)) {
    logLimited(L_DQ2ALL, u"GI0", u"GI5");
    DPTRC_ERR(TrcFileEnq, u"EnqDq2All (illegal EnqueueKey)");
    if (owner != nullptr) DPTRC_ERR(TrcFileEnq, u"Owner = %.*s\n", int(strnlenU16(owner, ENQ_KEY_LN)), owner);
    if (ownerVB != nullptr)
      DPTRC_ERR(TrcFileEnq, u"OwnerVB = %.*s\n", int(strnlenU16(ownerVB, ENQ_KEY_LN)), ownerVB);
    return ENQ_INVALID_REQUEST;
  }
  DPTRC(TrcFileEnq, 2, u"EnqDq2All: Owner = %.*s\n", ENQ_KEY_LN, owner);
  DPTRC(TrcFileEnq, 2, u"EnqDq2All: OwnVB = %.*s\n", ENQ_KEY_LN, ownerVB);
  int rc = sendDequeAll(owner, ownerVB, sendMode);
  if (rc != ORV_O_K) {
    logLimited(L_DQ2ALL, u"GI0", u"GI4");
    DPTRC_ERR(TrcFileEnq, u"DequeAll() failed. Returncode = %d", rc);
    DPTRC_ERR(TrcFileEnq, u"Owner = %.*s, ReturnCode = %d\n", ENQ_KEY_LN, owner, rc);
    DPTRC_ERR(TrcFileEnq, u"OwnerVB = %.*s, ReturnCode = %d\n", ENQ_KEY_LN, ownerVB, rc);
  }
  return rc;
}

void EnqCleanupLimiterForget(void) {
  for (Limiter& l : limiters) l = Limiter{};
}
