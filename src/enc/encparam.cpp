// ENC parameter lists (the negotiation after every connect) and the small
// typed pack engine that writes and reads the fragment header.
//
// A list is a 4-byte count and that many entries: a 4-byte tag and its
// value. Tags 0-5 carry the value directly; tag 6 and every tag above carry a
// 4-byte length first, so that a receiver can skip what it does not know.
// The decoder never reads outside the list: every tag, length and value is
// checked against the bytes left, and a text's NUL is looked for only there.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "diag/trace.h"
#include "enc/encproto.h"
#include "enc/objstream_int.h"
#include "text/text.h"
#include "text/byteorder.h"

namespace {


// A 4-byte value at *pos: 0, or 1 when fewer than 4 bytes are left.
int TakeInt(const uint8_t** pos, int* left, int32_t* out) {
  if (*left < 4) return 1;
  *out = int32_t(OrvGetBe32(*pos));
  *pos += 4;
  *left -= 4;
  return 0;
}

typedef int (*EncParamParser)(EncParamSet* set, const uint8_t** pos, int* left);

int ParseRecvLen(EncParamSet* s, const uint8_t** p, int* l) {
  if (TakeInt(p, l, &s->recvLen)) return 1;
  s->hasRecvLen = 1;
  return 0;
}
int ParseSendLen(EncParamSet* s, const uint8_t** p, int* l) {
  if (TakeInt(p, l, &s->sendLen)) return 1;
  s->hasSendLen = 1;
  return 0;
}
int ParseMsgType(EncParamSet* s, const uint8_t** p, int* l) {
  if (TakeInt(p, l, &s->msgType)) return 1;
  s->hasMsgType = 1;
  return 0;
}
int ParseName(EncParamSet* s, const uint8_t** p, int* l) {
  // The text ends at its NUL, which must lie inside the list.
  if (*l < 1 || !memchr(*p, 0, size_t(*l))) return 1;
  int size = ENC_NAME_LEN + 1, used = *l;
  if (EncUnpack(*p, &used, u"s", s->name, &size) != 0) return 1;
  *p += used;
  *l -= used;
  s->hasName = 1;
  return 0;
}
int ParseNoSupp(EncParamSet* s, const uint8_t** p, int* l) {
  int32_t tag = 0;
  if (TakeInt(p, l, &tag)) return 1;
  return EncParamAddNoSupp(s, tag) != 0;
}
int ParseVersion(EncParamSet* s, const uint8_t** p, int* l) {
  if (TakeInt(p, l, &s->version)) return 1;
  s->hasVersion = 1;
  return 0;
}
// Tag 6: its length (already read by the caller, passed in *l's place) is at
// least 4; the value is the first 4 bytes.
int ParseUcSupport(EncParamSet* s, const uint8_t** p, int* l) {
  if (TakeInt(p, l, &s->ucSupport)) return 1;
  s->hasUcSupport = 1;
  return 0;
}

constexpr EncParamParser kParsers[] = {ParseRecvLen, ParseSendLen, ParseMsgType, ParseName,
                                       ParseNoSupp,  ParseVersion, ParseUcSupport};
constexpr const ORV_UTF16* kParamNames[] = {
    u"ENCPARAM_RECV_LEN",   u"ENCPARAM_SEND_LEN",    u"ENCPARAM_MSG_TYPE",
    u"ENCPARAM_SET_NAME",   u"ENCPARAM_SET_NOSUPP",  u"ENCPARAM_SET_VERSION",
    u"ENCPARAM_SET_UCSUPPORT"};

// Packs one 4-byte entry value; false when the room is gone.
bool PackInt(uint8_t* buf, int room, int* at, int32_t v) {
  int n = room - *at;
  if (EncPack(buf + *at, &n, u"d", v) != 0) return false;
  *at += n;
  return true;
}

}  // namespace

const ORV_UTF16* EncParamName(int32_t tag) {
  return tag >= 0 && tag <= ENCPARAM_SET_UCSUPPORT ? kParamNames[tag] : u"UNKNOWN PARAMETER";
}

void EncParamSetFree(EncParamSet* set) {
  if (!set) return;
  free(set->noSupp);
  set->noSupp = nullptr;
  set->noSuppCount = 0;
  set->hasNoSupp = 0;
}

int EncParamAddNoSupp(EncParamSet* set, int32_t tag) {
  for (int32_t i = 0; i < set->noSuppCount; ++i)
    if (set->noSupp[i] == tag) return 0;
  void* grown = realloc(set->noSupp, sizeof(int32_t) * size_t(set->noSuppCount + 1));
  if (!grown) return -1;
  set->noSupp = static_cast<int32_t*>(grown);
  set->noSupp[set->noSuppCount++] = tag;
  set->hasNoSupp = 1;
  return 0;
}

int EncOAMParamParse(EncParamSet* set, const uint8_t* list, int len) {
  static const ORV_UTF16 kWho[] = u"EncOAMParamParse";
  const uint8_t* pos = list;
  int left = len;
  int32_t count = 0;
  if (!list || TakeInt(&pos, &left, &count) != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: parameter count exceeded message length\n", kWho);
    return -3;
  }
  if (count <= 0) return 0;
  int32_t unknown[ENC_MAX_UNKNOWN_TAGS];
  int nUnknown = 0;
  for (int32_t i = 0; i < count; ++i) {
    int32_t tag = 0;
    if (TakeInt(&pos, &left, &tag) != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: parameter count exceeded message length\n", kWho);
      return -3;
    }
    int32_t valueLen = 0;
    bool known = tag >= 0 && tag <= ENCPARAM_SET_UCSUPPORT;
    if (!known || tag == ENCPARAM_SET_UCSUPPORT) {
      // The value's length: it must lie inside the list.
      if (TakeInt(&pos, &left, &valueLen) != 0 || valueLen < 0 || valueLen > left) {
        DPTRC_ERR(TrcFileDefault, u"%s: parameter count exceeded message length\n", kWho);
        return -3;
      }
    }
    DPTRC(TrcFileDefault, 3, u"%s: posistion %d, rest %d, param %s\n", kWho, int(pos - list),
          left, EncParamName(tag));
    if (!known) {
      DPTRC(TrcFileDefault, 2, u"%s: invalid parameter %d received\n", kWho, tag);
      pos += valueLen;
      left -= valueLen;
      bool seen = false;
      for (int k = 0; k < nUnknown; ++k) seen = seen || unknown[k] == tag;
      if (!seen && nUnknown < ENC_MAX_UNKNOWN_TAGS) unknown[nUnknown++] = tag;
      continue;
    }
    int rc = 0;
    if (tag == ENCPARAM_SET_UCSUPPORT) {
      // Only the value's own bytes are the parser's; the rest is skipped.
      int part = valueLen;
      const uint8_t* p = pos;
      rc = kParsers[tag](set, &p, &part);
      pos += valueLen;
      left -= valueLen;
    } else {
      rc = kParsers[tag](set, &pos, &left);
    }
    if (rc != 0) {
      DPTRC(TrcFileDefault, 2, u"%s: error while parsing parameter %s\n", kWho, EncParamName(tag));
      return -1;
    }
  }
  for (int k = 0; k < nUnknown; ++k) {
    if (EncParamAddNoSupp(set, unknown[k]) != 0) {
      DPTRC_ERR(TrcFileDefault, u"%s: error while parsing parameter %s\n", kWho,
                EncParamName(ENCPARAM_SET_NOSUPP));
      return -1;
    }
  }
  return 0;
}

void EncBuildParams(const EncParamSet* set, uint8_t* buf, int* len) {
  int room = *len, at = 4;
  int32_t count = 0;
  *len = 0;
  if (room < 4) return;
  auto entry = [&](int32_t tag, int32_t value) {
    int mark = at;
    if (PackInt(buf, room, &at, tag) && PackInt(buf, room, &at, value)) {
      ++count;
      return true;
    }
    at = mark;
    return false;
  };
  bool ok = true;
  if (set->hasRecvLen) ok = entry(ENCPARAM_RECV_LEN, set->recvLen);
  if (ok && set->hasSendLen) ok = entry(ENCPARAM_SEND_LEN, set->sendLen);
  if (ok && set->hasName) {
    int mark = at;
    ok = PackInt(buf, room, &at, ENCPARAM_SET_NAME);
    int n = room - at;
    if (ok && EncPack(buf + at, &n, u"s", set->name) == 0) {
      at += n;
      ++count;
    } else {
      at = mark;
      ok = false;
    }
  }
  if (ok && set->hasMsgType) ok = entry(ENCPARAM_MSG_TYPE, set->msgType);
  if (ok && !(set->hasVersion && set->version == 0)) {
    for (int32_t i = 0; ok && set->hasNoSupp && i < set->noSuppCount; ++i)
      ok = entry(ENCPARAM_SET_NOSUPP, set->noSupp[i]);
    if (ok && set->hasVersion) ok = entry(ENCPARAM_SET_VERSION, set->version);
    if (ok && set->hasUcSupport) {
      int mark = at;
      if (PackInt(buf, room, &at, ENCPARAM_SET_UCSUPPORT) && PackInt(buf, room, &at, 4) &&
          PackInt(buf, room, &at, 1))
        ++count;
      else
        at = mark;
    }
  }
  OrvPutBe32(buf, uint32_t(count));
  *len = at;
}

// --- pack engine ----------------------------------------------------------------------------

// A format letter's repeat count: the digits in front of it, 1 without any
// (*counted says whether there were digits). f is left on the letter, or on
// the digit at which the count passed 0xFFFF.
static int RepeatCount(const ORV_UTF16*& f, bool* counted) {
  int repeat = 0;
  *counted = false;
  while (*f >= u'0' && *f <= u'9') {
    repeat = repeat * 10 + (*f++ - u'0');
    *counted = true;
    if (repeat > 0xFFFF) break;
  }
  return *counted ? repeat : 1;
}

int EncPack(uint8_t* dst, int* len, const ORV_UTF16* format, ...) {
  static const ORV_UTF16 kWho[] = u"EncPack";
  va_list ap;
  va_start(ap, format);
  int room = *len, at = 0, rc = 0;
  for (const ORV_UTF16* f = format; rc == 0 && *f; ++f) {
    bool counted;
    int repeat = RepeatCount(f, &counted);
    switch (*f) {
      case u'c':
        for (int i = 0; i < repeat; ++i) {
          int v = va_arg(ap, int);
          if (room - at < 1) {
            DPTRC(TrcFileDefault, 2, u"%s: buffer exceeded \n", kWho);
            rc = -2;
            break;
          }
          dst[at++] = uint8_t(v);
        }
        break;
      case u'd':
        for (int i = 0; i < repeat; ++i) {
          int v = va_arg(ap, int);
          if (room - at < 4) {
            DPTRC(TrcFileDefault, 2, u"%s: buffer exceeded \n", kWho);
            rc = -2;
            break;
          }
          OrvPutBe32(dst + at, uint32_t(v));
          at += 4;
        }
        break;
      case u's': {
        const ORV_UTF16* s = va_arg(ap, const ORV_UTF16*);
        if (counted || !s) {
          DPTRC(TrcFileDefault, 2, u"%s: invalid format string %s\n", kWho, format);
          rc = -2;
          break;
        }
        size_t units = strlenU16(s);
        int avail = room - at;  // the NUL needs one byte of it
        size_t n = avail > 1 ? Utf16ToUtf8N(reinterpret_cast<char*>(dst + at), size_t(avail - 1),
                                            s, units)
                             : 0;
        if (avail < 1 || (units > 0 && n == 0)) {
          DPTRC(TrcFileDefault, 2, u"%s: UcsToUtf8s (%s) returned %d ( %d bytes written )\n", kWho,
                s, -1, 0);
          rc = -2;
          break;
        }
        dst[at + int(n)] = 0;
        at += int(n) + 1;
        DPTRC(TrcFileDefault, 3, u"%s: UcsToUtf8s (%s) written %d bytes \n", kWho, s, int(n) + 1);
        break;
      }
      default:
        DPTRC(TrcFileDefault, 2, u"%s: invalid format string %s\n", kWho, format);
        rc = -2;
        break;
    }
    if (!*f) break;
  }
  va_end(ap);
  *len = at;
  return rc;
}

// The reverse of EncPack (its letters in encproto.h): "c" takes a uint8_t*,
// "d" an int*, "s" a text buffer and an int* with its size in units (in: the
// room, out: the units written with the NUL; a repeat count is refused). Reads
// only the *len bytes given; *len answers the bytes read. 0, or -2 on a short
// source, a text without its NUL or that cannot be converted, or a bad
// format.
int EncUnpack(const uint8_t* src, int* len, const ORV_UTF16* format, ...) {
  static const ORV_UTF16 kWho[] = u"EncUnpack";
  va_list ap;
  va_start(ap, format);
  int room = *len, at = 0, rc = 0;
  for (const ORV_UTF16* f = format; rc == 0 && *f; ++f) {
    bool counted;
    int repeat = RepeatCount(f, &counted);
    switch (*f) {
      case u'c':
        for (int i = 0; i < repeat; ++i) {
          uint8_t* out = va_arg(ap, uint8_t*);
          if (room - at < 1) {
            DPTRC(TrcFileDefault, 2, u"%s: buffer exceeded \n", kWho);
            rc = -2;
            break;
          }
          *out = src[at++];
        }
        break;
      case u'd':
        for (int i = 0; i < repeat; ++i) {
          int* out = va_arg(ap, int*);
          if (room - at < 4) {
            DPTRC(TrcFileDefault, 2, u"%s: buffer exceeded \n", kWho);
            rc = -2;
            break;
          }
          *out = int(OrvGetBe32(src + at));
          at += 4;
        }
        break;
      case u's': {
        ORV_UTF16* out = va_arg(ap, ORV_UTF16*);
        int* size = va_arg(ap, int*);
        if (counted || !out || !size || *size < 1) {
          DPTRC(TrcFileDefault, 2, u"%s: invalid format string %s\n", kWho, format);
          rc = -2;
          break;
        }
        // The text is read only up to its NUL inside the bytes that may be read.
        const void* nul = room > at ? memchr(src + at, 0, size_t(room - at)) : nullptr;
        if (!nul) {
          DPTRC(TrcFileDefault, 2, u"%s: Utf8sToUcs (%s) returned %d ( %d bytes written )\n", kWho,
                u"", -1, 0);
          rc = -2;
          break;
        }
        size_t bytes = size_t(static_cast<const uint8_t*>(nul) - (src + at));
        size_t n = bytes ? Utf8NToUtf16Repl(out, size_t(*size - 1),
                                            reinterpret_cast<const char*>(src + at), bytes,
                                            nullptr, 0)
                         : 0;
        if (bytes > 0 && n == 0) {
          out[0] = 0;
          DPTRC(TrcFileDefault, 2, u"%s: Utf8sToUcs (%s) returned %d ( %d bytes written )\n", kWho,
                u"", -1, 0);
          rc = -2;
          break;
        }
        out[n] = 0;
        *size = int(n) + 1;
        at += int(bytes) + 1;
        DPTRC(TrcFileDefault, 2, u"%s: Utf8sToUcs (%s) read %d bytes (count = %d)\n", kWho, out,
              int(bytes) + 1, *size);
        break;
      }
      default:
        DPTRC(TrcFileDefault, 2, u"%s: invalid format string %s\n", kWho, format);
        rc = -2;
        break;
    }
    if (!*f) break;
  }
  va_end(ap);
  *len = at;
  return rc;
}
