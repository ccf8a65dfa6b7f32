// NI select and poll: the select over sets of NI handles (through an NI
// select set made for the call), the select over socket masks of the socket
// interface, and the poll with its trace.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "ni/niint.h"
#include "ni/nipub.h"
#include "ni/nisel.h"
#include "text/u16.h"

using ni::G;

namespace {

// The bit of handle h is word h >> 5, bit h & 31: handle 70 is word 2, bit 6. A handle outside
// 0..16383 is never a member.
bool isMember(const NI_HDLSET* s, NI_HDL h) {
  return h >= 0 && h < NI_HDLSET_MAX && (s->bits[h >> 5] >> (h & 31)) & 1u;
}
// Counts a handle only the first time it is marked, so hdl_count ends as the number of distinct
// ready handles; out-of-range handles are dropped.
void mark(NI_HDLSET* s, NI_HDL h) {
  if (h < 0 || h >= NI_HDLSET_MAX || isMember(s, h)) return;
  s->bits[h >> 5] |= 1u << (h & 31);
  ++s->hdl_count;
}
// Zeroes hdl_count along with every bit.
void clearSet(NI_HDLSET* s) { memset(s, 0, sizeof *s); }

// Puts up to hdl_count members of a set, in the order of the used chain,
// into the select set: listening handles for connections, others for `flag`
// (buffered handles also for a handle to fetch).
NI_RC takeMembers(NiSelBase* sel, NI_HDLSET* set, uint8_t flag) {
  // A null set adds nothing and is not an error.
  if (!set) return 0;
  // hdl_count is trusted as the number of members: the walk stops once that many are found, so
  // members beyond a too-small count are never waited on.
  int wanted = set->hdl_count, found = 0;
  NI_RC rc = 0;
  // The used chain is walked under hdlSection so that it cannot change meanwhile.
  ThrCritEnter(&G.hdlSection);
  for (NITAB_ENTRY* rec = G.head; rec && found < wanted; rec = rec->next) {
    if (!isMember(set, rec->hdl)) continue;
    ++found;
    uint8_t f = flag;
    // Read interest becomes connection interest for a listening handle; a buffered handle waits
    // for both.
    if (flag == NI_SEL_READ) {
      if (rec->mType == NI_LISTEN) f = NI_SEL_CONN;
      else if (rec->bufExt) f |= NI_SEL_CONN;
    }
    rc = sel->Set(rec->hdl, f, nullptr, false);
    // The first failing Set ends the walk and its code is returned, after the lock is released.
    if (rc != 0) break;
  }
  ThrCritLeave(&G.hdlSection);
  // The caller's set is emptied even on failure, so it cannot still hold handles that were not
  // found ready.
  clearSet(set);
  return rc;
}

}  // namespace

NI_RC NiISelectMaskImpl(NI_HDLSET* pReadSet, NI_HDLSET* pWriteSet, int32_t timeout) {
  static const ORV_UTF16 kWho[] = u"NiISelectMaskImpl";
  // Both counts are checked before any select set is made.
  if (pReadSet && pReadSet->hdl_count < 0) {
    ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, nullptr, u"%s: parameter invalid (pReadSet->hdl_count < 0)", kWho);
    return NIEINVAL;
  }
  if (pWriteSet && pWriteSet->hdl_count < 0) {
    ni::ErrReport(ni::kParModule, __LINE__, NIEINVAL, nullptr, u"%s: parameter invalid (pWriteSet->hdl_count < 0)", kWho);
    return NIEINVAL;
  }
  // A set for this call only: its tables are sized to the handles asked for.
  NiSelI* one = NiSelICreateSet(nullptr);
  // No set could be made: NIEINTERN.
  if (!one) {
    DPTRC_ERR(TrcFileDefault, u"%s: createSet failed\n", kWho);
    return NIEINTERN;
  }
  // The select set is deleted on every return below.
  std::unique_ptr<NiSelBase> sel(NiSelIBase(one));
  int32_t members = (pReadSet ? pReadSet->hdl_count : 0) + (pWriteSet ? pWriteSet->hdl_count : 0);
  // Twice the members, at least 2, at most NI_MAX_HDLS: 3 read and 2 write members give 10.
  NI_RC rc = sel->Init(std::min<int32_t>(std::max<int32_t>(2 * members, 2), NI_MAX_HDLS));
  if (rc == 0) rc = takeMembers(sel.get(), pReadSet, NI_SEL_READ);
  if (rc == 0) rc = takeMembers(sel.get(), pWriteSet, NI_SEL_WRITE);
  uint32_t count = 0;
  if (rc == 0) rc = sel->Select(timeout, &count);
  // On failure the sets may already have been emptied by takeMembers.
  if (rc != 0) {
    DPTRC_ERR(TrcFileDefault, u"%s: select failed (rc=%d)\n", kWho, rc);
    return rc;
  }
  // A time-out leaves both sets empty.
  if (count == 0) {
    DPTRC(TrcFileDefault, 2, u"%s: select timed out (%d)\n", kWho, timeout);
    return NIETIMEOUT;
  }
  // Each ready handle goes into the read set for data or a connection, into the write set for
  // writability; the walk ends at handle -1 or a failing Next.
  for (;;) {
    uint8_t r = 0, w = 0, c = 0;
    NI_HDL hdl = -1;
    if (sel->Next(&r, &w, &c, &hdl, nullptr) != 0 || hdl < 0) break;
    if ((r || c) && pReadSet) mark(pReadSet, hdl);
    if (w && pWriteSet) mark(pWriteSet, hdl);
  }
  return 0;
}

// Lists the sockets in a mask only when the trace level reaches level.
static void traceMask(const ORV_UTF16* who, const ORV_UTF16* name, const SI_FDSET* m, int level) {
  if (TrcLevel < level) return;
  if (!m) {
    DPTRC(TrcFileDefault, level, u"%s: %s-mask is NULL\n", who, name);
    return;
  }
  DPTRC(TrcFileDefault, level, u"%s: fds in %s-mask: ", who, name);
  for (uint32_t i = 0; i < m->count; ++i) DPTRC_CONT(TrcFileDefault, level, u"%d ", static_cast<int>(m->slots[i]));
  DPTRC_CONT(TrcFileDefault, level, u"\n");
}

NI_RC NiISelect(SI_FDSET* rd, SI_FDSET* wr, int32_t timeout, int32_t* count) {
  static const ORV_UTF16 kWho[] = u"NiISelect";
  // One past the highest socket, the first argument of the select.
  int32_t high = SiHighestSocket() + 1;
  if (TrcLevel >= 3) {
    if (timeout < 0) DPTRC(TrcFileDefault, 3, u"%s: timeout NI_BLOCK\n", kWho);
    else DPTRC(TrcFileDefault, 3, u"%s: timeout %dms\n", kWho, timeout);
    DPTRC(TrcFileDefault, 3, u"%s: maximum fd=%d\n", kWho, high);
    traceMask(kWho, u"read", rd, 3);
    traceMask(kWho, u"write", wr, 3);
  }
  ni::WaitWatch watch;
  watch.Start(timeout);
  int32_t ready = 0, err = 0;
  SI_RC si = ni::Retry([&] { return SiSelect(high, rd, wr, nullptr, timeout, &ready, &err); });
  watch.Check();
  // Success with no socket ready still stores 0 in *count and answers NIETIMEOUT; a zero time-out
  // is a poll and is not traced.
  if (si == SI_OK) {
    if (count) *count = ready;
    if (ready != 0) return 0;
    if (timeout != 0) DPTRC(TrcFileDefault, 3, u"%s: TIMEOUT occured (%dms)\n", kWho, timeout);
    return NIETIMEOUT;
  }
  // An invalid socket makes the masks be traced at level 1, so the bad entry shows.
  if (si == SI_EINVAL_SOCK) {
    DPTRC(TrcFileDefault, 1, u"%s: maximum fd=%d\n", kWho, high);
    traceMask(kWho, u"read", rd, 1);
    traceMask(kWho, u"write", wr, 1);
  }
  // Every failure of the select is reported and answered as NIEINTERN.
  NI_SIERR(si, SI_OP_SELECT, nullptr, nullptr, err, nullptr, nullptr, nullptr, kWho, 1);
  return NIEINTERN;
}

void NiITracePollArray(const SI_POLLFD* fds, uint32_t n, int level) {
  if (TrcLevel < level) return;
  DPTRC(TrcFileDefault, level, u"pfd at %p:\n", static_cast<const void*>(fds));
  for (uint32_t i = 0; i < n; ++i) {
    DPTRC(TrcFileDefault, level, u"index %d: sock %d, events = %d revents = %d (",
          static_cast<int>(i), fds[i].socketNo, fds[i].events, fds[i].revents);
    // Names only these four revents bits; any other bit shows just in the number.
    if (fds[i].revents & 1) DPTRC_CONT(TrcFileDefault, level, u"POLLIN ");
    if (fds[i].revents & 4) DPTRC_CONT(TrcFileDefault, level, u"POLLOUT ");
    if (fds[i].revents & 16) DPTRC_CONT(TrcFileDefault, level, u"POLLHUP ");
    if (fds[i].revents & 8) DPTRC_CONT(TrcFileDefault, level, u"POLLERR ");
    DPTRC_CONT(TrcFileDefault, level, u"... \n");
  }
}

NI_RC NiIPoll(SI_POLLFD* fds, uint32_t n, int32_t timeout, int32_t* count) {
  static const ORV_UTF16 kWho[] = u"NiIPoll";
  if (timeout < 0) DPTRC(TrcFileDefault, 3, u"%s: timeout NI_BLOCK\n", kWho);
  else DPTRC(TrcFileDefault, 3, u"%s: timeout %dms\n", kWho, timeout);
  // The array is traced before the wait and again once sockets are ready.
  NiITracePollArray(fds, n, 2);
  int32_t ready = 0, err = 0;
  int loops = 0;
  SI_RC si;
  // An interrupted poll is retried without limit; SI_ETIMEOUT is retried until the 5000th, which
  // then fails as NIEINTERN.
  for (;;) {
    si = SiPoll(fds, n, timeout, &ready, &err);
    if (si == SI_EINTR) continue;
    if (si == SI_ETIMEOUT && ++loops < 5000) continue;
    break;
  }
  // Any retry of SI_ETIMEOUT is logged as an error with its count.
  if (loops > 0)
    DPTRC_ERR(TrcFileDefault, u"%s: poll looped %d times, caused by EAGAIN (limit=%d)\n", kWho,
              loops, 5000);
  if (si == SI_OK) {
    if (count) *count = ready;
    if (ready != 0) {
      NiITracePollArray(fds, n, 2);
      return 0;
    }
    if (timeout != 0) DPTRC(TrcFileDefault, 3, u"%s: TIMEOUT occured (%d ms)\n", kWho, timeout);
    return NIETIMEOUT;
  }
  // SI_EINVAL is traced as EFAULT before the general report.
  if (si == SI_EINVAL)
    DPTRC_ERR(TrcFileDefault, u"%s: poll(%p,%d,%d) caused EFAULT\n", kWho, static_cast<void*>(fds),
              static_cast<int>(n), timeout);
  NI_SIERR(si, SI_OP_POLL, nullptr, nullptr, err, nullptr, nullptr, nullptr, kWho, 1);
  return NIEINTERN;
}

NI_RC Ni2Select(NI_HDLSET* pReadSet, NI_HDLSET* pWriteSet, int32_t timeout) {
  // At least one set is required here; NiISelectMaskImpl itself accepts two null sets.
  if (!pReadSet && !pWriteSet) {
    ni::ErrReport(u"nixx", __LINE__, NIEINVAL, NI_TXT_CALLER,
                  u"%s: parameter invalid (pReadSet == NULL && pWriteSet == NULL)", u"Ni2Select");
    return NIEINVAL;
  }
  return NiISelectMaskImpl(pReadSet, pWriteSet, timeout);
}
