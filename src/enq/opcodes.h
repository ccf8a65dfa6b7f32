// The opcode table of the client and the dispatcher: per opcode letter, what
// the client call reads and checks, how the request waits, what the client
// does with it, and which operation of the lock table runs it on the LOCAL
// location with the statistics word its time goes to. One row per letter the
// system knows; every other letter is refused by the client (4, "GE6") and
// runs nothing on the table.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "enq/extform.h"
#include "enq/request.h"

// What the client call does with a request once its fields are in the record.
enum class EnqClientAction : uint8_t {
  Refuse,         // not an opcode: a "GE6" log entry and 4
  Operation,      // EnqueOp (opcode, wait)
  StatThenPrint,  // EnqueOp ('0', wait), result dropped, then the statistics printout
  Print,          // the statistics printout only
  Lock,           // the lock request: Enque, collision store, enqueue-id check
  Release,        // Deque (opcode)
  ReleaseAll,     // DequeAll
  Perm,           // EnquePerm (no update owner given)
  Query,          // EnqueInfo
  Stamp,          // EnqueOp ('N', wait), the last stamp and its text
  EnqId,          // EnqueOp ('G'/'J', wait), EnqId and ReqOrd to the caller
};

// The owner data the client requires before it passes the request on.
enum class EnqOwnerCheck : uint8_t {
  None,
  Keys,                 // User and UsVB present
  KeysObjectGranules,   // and Obj present and at least one granule
};

// The table operation of an opcode on the LOCAL location.
enum class EnqTableOp : uint8_t { None, Enque, Deque, DequeAll, Perm, Admin };

struct EnqOpcodeRow {
  bool ReadsGranules;        // the client takes Obj, UsTp and the granules
  bool WaitBySync;           // OpMode is set from the caller's sync flag
  bool Wait;                 // what EnqueOp is told (Operation only)
  EnqOwnerCheck Owner;
  EnqClientAction Action;
  EnqTableOp Table;
  uint32_t EnqGlobalStatistics::*Time;  // where the table operation's time goes (null: none)
};

namespace enqopcodes {

struct Table {
  EnqOpcodeRow row[128];
};

constexpr EnqOpcodeRow kNone = {false, false, false, EnqOwnerCheck::None, EnqClientAction::Refuse,
                                EnqTableOp::None, nullptr};

constexpr Table build() {
  Table t{};
  for (EnqOpcodeRow& r : t.row) r = kNone;
  using A = EnqClientAction;
  using O = EnqOwnerCheck;
  using T = EnqTableOp;
  auto set = [&t](char op, EnqOpcodeRow r) { t.row[static_cast<unsigned char>(op)] = r; };
  constexpr auto admin = &EnqGlobalStatistics::Unnamed1;
  // The administrative letters the client passes on waiting.
  for (char op : {OPCODE_RESET_STAT, OPCODE_ADMIN_A, OPCODE_BACKUP_ON, OPCODE_ADMIN_C, OPCODE_DUMP,
                  OPCODE_BACKUP_OFF, OPCODE_STATE_TRANSFER, OPCODE_VERIFY, OPCODE_LOG_ON, OPCODE_LOG_OFF,
                  OPCODE_REPLOG_UP, OPCODE_LOG_ON_USER, OPCODE_LOG_OFF_TRUNC, OPCODE_REPLOG_OFF})
    set(op, {false, false, true, O::None, A::Operation, T::Admin, admin});
  set(OPCODE_STATISTICS, {false, false, true, O::None, A::StatThenPrint, T::Admin, admin});
  set(OPCODE_STAT_PRINT, {false, false, false, O::None, A::Print, T::None, nullptr});
  set(OPCODE_ENQUE, {true, false, false, O::KeysObjectGranules, A::Lock, T::Enque, &EnqGlobalStatistics::T_Enque});
  for (char op : {OPCODE_DEQUE, OPCODE_REMOVE_GENERIC, OPCODE_REMOVE})
    set(op, {true, true, false, O::KeysObjectGranules, A::Release, T::Deque, &EnqGlobalStatistics::T_Deque});
  set(OPCODE_DEQUE_ALL, {false, true, false, O::Keys, A::ReleaseAll, T::DequeAll, &EnqGlobalStatistics::T_DequeAll});
  set(OPCODE_CLEANUP, {false, true, false, O::Keys, A::Operation, T::Admin, admin});
  set(OPCODE_PERM, {false, true, false, O::None, A::Perm, T::Perm, &EnqGlobalStatistics::Unnamed2});
  set(OPCODE_QUERY, {true, false, false, O::None, A::Query, T::None, nullptr});
  set(OPCODE_STAMP, {false, false, true, O::None, A::Stamp, T::Admin, admin});
  for (char op : {OPCODE_GET_ENQID, OPCODE_SET_ENQID})
    set(op, {false, false, true, O::None, A::EnqId, T::Admin, admin});
  return t;
}

inline constexpr Table kTable = build();

}  // namespace enqopcodes

// The row of an opcode letter (the refusing row for any letter not in the table).
constexpr const EnqOpcodeRow& EnqOpcode(ORV_UTF16 op) {
  return op < 128 ? enqopcodes::kTable.row[op] : enqopcodes::kNone;
}

static_assert(EnqOpcode(u'1').Action == EnqClientAction::Lock && EnqOpcode(u'Q').ReadsGranules);
static_assert(EnqOpcode(u'0').Table == EnqTableOp::Admin && EnqOpcode(u'9').Table == EnqTableOp::None);
static_assert(EnqOpcode(u'q').Action == EnqClientAction::Refuse && EnqOpcode(0x2031).Action == EnqClientAction::Refuse);
