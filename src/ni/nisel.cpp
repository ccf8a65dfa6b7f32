// NI select and poll: the select over sets of NI handles, the select over
// socket masks of the socket interface, and the poll with its trace. The
// handle select waits on the members' sockets through one pair of masks
// that is kept and reused from call to call.
#include <algorithm>
#include <cstring>
#include <new>

#include "ni/niint.h"
#include "ni/nipub.h"
#include "text/u16.h"

using ni::G;

namespace {

const ORV_UTF16 kModule[] = u"nixxi";

bool isMember(const NI_HDLSET* s, NI_HDL h) {
  return h >= 0 && h < NI_HDLSET_MAX && (s->bits[h >> 5] >> (h & 31)) & 1u;
}
void mark(NI_HDLSET* s, NI_HDL h) {
  if (h < 0 || h >= NI_HDLSET_MAX || isMember(s, h)) return;
  s->bits[h >> 5] |= 1u << (h & 31);
  ++s->hdl_count;
}
void clearSet(NI_HDLSET* s) { memset(s, 0, sizeof *s); }

// The members of one call: handle, socket and what is asked of it.
struct Member {
  NI_HDL hdl;
  int32_t sock;
  bool read, write;
};

// Kept between calls: the masks (large) and the member list.
struct SelectState {
  SI_FDSET rd, wr;
  Member members[NI_HDLSET_MAX];
  int count = 0;
};
SelectState* gState = nullptr;

// Takes up to hdl_count members of a set, in the order of the used chain.
void takeMembers(NI_HDLSET* set, bool forRead, int32_t* high) {
  if (!set) return;
  int wanted = set->hdl_count, found = 0;
  ThrCritEnter(&G.hdlSection);
  for (NITAB_ENTRY* rec = G.head; rec && found < wanted; rec = rec->next) {
    if (!isMember(set, rec->hdl)) continue;
    ++found;
    bool listen = rec->mType == NI_LISTEN;
    SI_SOCK* sock = listen ? &rec->lis.mIPSocket : &rec->con.mSocket;
    if (sock->socketNo == NI_INVALID_SOCK) continue;
    Member& m = gState->members[gState->count++];
    m = {rec->hdl, sock->socketNo, forRead, !forRead};
    // Appended unsorted; the mask is put in order once, after the walk.
    SI_FDSET* mask = forRead ? &gState->rd : &gState->wr;
    mask->slots[mask->count++] = sock->socketNo;
    if (sock->socketNo >= *high) *high = sock->socketNo + 1;
  }
  ThrCritLeave(&G.hdlSection);
  clearSet(set);
}

// Sorts a mask filled out of order and drops repeated sockets.
void sortMask(SI_FDSET* m) {
  int64_t* b = m->slots;
  std::sort(b, b + m->count);
  m->count = static_cast<uint32_t>(std::unique(b, b + m->count) - b);
}

}  // namespace

NI_RC NiISelectMaskImpl(NI_HDLSET* pReadSet, NI_HDLSET* pWriteSet, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiISelectMaskImpl";
  if (pReadSet && pReadSet->hdl_count < 0) {
    ni::ErrReport(kModule, __LINE__, NIEINVAL, nullptr, u"%s: parameter invalid (pReadSet->hdl_count < 0)", kWho);
    return NIEINVAL;
  }
  if (pWriteSet && pWriteSet->hdl_count < 0) {
    ni::ErrReport(kModule, __LINE__, NIEINVAL, nullptr, u"%s: parameter invalid (pWriteSet->hdl_count < 0)", kWho);
    return NIEINVAL;
  }
  if (!gState) gState = new (std::nothrow) SelectState;
  if (!gState) {
    NI_TRCERR(u"%s: createSet failed\n", kWho);
    return NIEINTERN;
  }
  SiSelMaskZero(&gState->rd);
  SiSelMaskZero(&gState->wr);
  gState->count = 0;
  int32_t high = 0;
  takeMembers(pReadSet, true, &high);
  takeMembers(pWriteSet, false, &high);
  sortMask(&gState->rd);
  sortMask(&gState->wr);
  int32_t ready = 0, err = 0;
  SI_RC si = ni::Retry([&] {
    return SiSelect(high, gState->rd.count ? &gState->rd : nullptr, gState->wr.count ? &gState->wr : nullptr,
                    nullptr, timeout, &ready, &err);
  });
  if (si != SI_OK) {
    NI_RC rc = NI_SIERR(si, SI_OP_SELECT, nullptr, nullptr, err, nullptr, nullptr, nullptr, kWho, 1);
    NI_TRCERR(u"%s: select failed (rc=%d)\n", kWho, rc);
    return rc;
  }
  if (ready == 0) {
    NI_TRC(2, u"%s: select timed out (%d)\n", kWho, timeout);
    return NIETIMEOUT;
  }
  for (int i = 0; i < gState->count; ++i) {
    const Member& m = gState->members[i];
    if (m.read && pReadSet && SiSelMaskIsSetNo(m.sock, &gState->rd)) mark(pReadSet, m.hdl);
    if (m.write && pWriteSet && SiSelMaskIsSetNo(m.sock, &gState->wr)) mark(pWriteSet, m.hdl);
  }
  return 0;
}

static void traceMask(const ORV_UTF16* who, const ORV_UTF16* name, const SI_FDSET* m, int level) {
  if (TrcLevel < level) return;
  if (!m) {
    NI_TRC(level, u"%s: %s-mask is NULL\n", who, name);
    return;
  }
  NI_TRC(level, u"%s: fds in %s-mask: ", who, name);
  for (uint32_t i = 0; i < m->count; ++i) DPTRC_CONT(TrcFileDefault, level, u"%d ", static_cast<int>(m->slots[i]));
  DPTRC_CONT(TrcFileDefault, level, u"\n");
}

NI_RC NiISelect(SI_FDSET* rd, SI_FDSET* wr, int32_t timeout, int32_t* count) {
  static const ORV_UTF16 kWho[] = u"NiISelect";
  int32_t high = SiHighestSocket() + 1;
  if (TrcLevel >= 3) {
    if (timeout < 0) NI_TRC(3, u"%s: timeout NI_BLOCK\n", kWho);
    else NI_TRC(3, u"%s: timeout %dms\n", kWho, timeout);
    NI_TRC(3, u"%s: maximum fd=%d\n", kWho, high);
    traceMask(kWho, u"read", rd, 3);
    traceMask(kWho, u"write", wr, 3);
  }
  ni::WaitWatch watch;
  watch.Start(timeout);
  int32_t ready = 0, err = 0;
  SI_RC si = ni::Retry([&] { return SiSelect(high, rd, wr, nullptr, timeout, &ready, &err); });
  watch.Check();
  if (si == SI_OK) {
    if (count) *count = ready;
    if (ready != 0) return 0;
    if (timeout != 0) NI_TRC(3, u"%s: TIMEOUT occured (%dms)\n", kWho, timeout);
    return NIETIMEOUT;
  }
  if (si == SI_EINVAL_SOCK) {
    NI_TRC(1, u"%s: maximum fd=%d\n", kWho, high);
    traceMask(kWho, u"read", rd, 1);
    traceMask(kWho, u"write", wr, 1);
  }
  NI_SIERR(si, SI_OP_SELECT, nullptr, nullptr, err, nullptr, nullptr, nullptr, kWho, 1);
  return NIEINTERN;
}

void NiITracePollArray(const SI_POLLFD* fds, uint32_t n, int level) {
  if (TrcLevel < level) return;
  NI_TRC(level, u"pfd at %p:\n", static_cast<const void*>(fds));
  for (uint32_t i = 0; i < n; ++i) {
    NI_TRC(level, u"index %d: sock %d, events = %d revents = %d (", static_cast<int>(i), fds[i].socketNo,
           fds[i].events, fds[i].revents);
    if (fds[i].revents & 1) DPTRC_CONT(TrcFileDefault, level, u"POLLIN ");
    if (fds[i].revents & 4) DPTRC_CONT(TrcFileDefault, level, u"POLLOUT ");
    if (fds[i].revents & 16) DPTRC_CONT(TrcFileDefault, level, u"POLLHUP ");
    if (fds[i].revents & 8) DPTRC_CONT(TrcFileDefault, level, u"POLLERR ");
    DPTRC_CONT(TrcFileDefault, level, u"... \n");
  }
}

NI_RC NiIPoll(SI_POLLFD* fds, uint32_t n, int32_t timeout, int32_t* count) {
  static const ORV_UTF16 kWho[] = u"NiIPoll";
  if (timeout < 0) NI_TRC(3, u"%s: timeout NI_BLOCK\n", kWho);
  else NI_TRC(3, u"%s: timeout %dms\n", kWho, timeout);
  NiITracePollArray(fds, n, 2);
  int32_t ready = 0, err = 0;
  int loops = 0;
  SI_RC si;
  for (;;) {
    si = SiPoll(fds, n, timeout, &ready, &err);
    if (si == SI_EINTR) continue;
    if (si == SI_ETIMEOUT && ++loops < 5000) continue;
    break;
  }
  if (loops > 0) NI_TRCERR(u"%s: poll looped %d times, caused by EAGAIN (limit=%d)\n", kWho, loops, 5000);
  if (si == SI_OK) {
    if (count) *count = ready;
    if (ready != 0) {
      NiITracePollArray(fds, n, 2);
      return 0;
    }
    if (timeout != 0) NI_TRC(3, u"%s: TIMEOUT occured (%d ms)\n", kWho, timeout);
    return NIETIMEOUT;
  }
  if (si == SI_EINVAL)
    NI_TRCERR(u"%s: poll(%p,%d,%d) caused EFAULT\n", kWho, static_cast<void*>(fds), static_cast<int>(n), timeout);
  NI_SIERR(si, SI_OP_POLL, nullptr, nullptr, err, nullptr, nullptr, nullptr, kWho, 1);
  return NIEINTERN;
}

NI_RC Ni2Select(NI_HDLSET* pReadSet, NI_HDLSET* pWriteSet, int32_t timeout) {
  if (!pReadSet && !pWriteSet) {
    ni::ErrReport(u"nixx", __LINE__, NIEINVAL, NI_TXT_CALLER,
                  u"%s: parameter invalid (pReadSet == NULL && pWriteSet == NULL)", u"Ni2Select");
    return NIEINVAL;
  }
  return NiISelectMaskImpl(pReadSet, pWriteSet, timeout);
}
