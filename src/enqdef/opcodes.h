// The opcode table, the one place that knows the request codes' letters: per
// letter, what the client call reads and checks, how the request waits, what
// the client does with it, which operation of the lock table runs it on the
// LOCAL location (and so on the server side, which runs a request through the
// same wrappers) with the statistics word its time goes to, the lock table's
// administrative work, and how the enqueue log names it. One row per letter
// the system knows; every other letter is refused by the client (4, "GE6"),
// by the server side and by the table, and runs nothing.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "enqdef/extform.h"
#include "enqdef/request.h"

// ---- the letters: one ASCII letter per operation ---------------------------------
#define OPCODE_ENQUE '1'            // lock the granules for the owner
#define OPCODE_DEQUE '2'            // release granules (one use of each)
#define OPCODE_DEQUE_ALL '3'        // release all locks of the owner
#define OPCODE_CLEANUP '4'          // remove all entries of the owner
#define OPCODE_REMOVE_GENERIC '5'   // release completely, wildcards matched generically
#define OPCODE_REMOVE 'R'           // release granules completely
#define OPCODE_PERM 'P'             // mark the update owner permanent
#define OPCODE_QUERY 'Q'            // list lock entries matching a selection
#define OPCODE_STAMP 'N'            // read the table's stamp
#define OPCODE_GET_ENQID 'G'        // read the enqueue id
#define OPCODE_SET_ENQID 'J'        // set the enqueue id
#define OPCODE_STATISTICS '0'       // statistics request, then statistics printout
#define OPCODE_STAT_PRINT '9'       // statistics printout only; nothing is sent
#define OPCODE_RESET_STAT '-'       // reset the table statistics
#define OPCODE_BACKUP_ON 'B'
#define OPCODE_BACKUP_OFF 'E'
#define OPCODE_DUMP 'D'             // dump the tables
#define OPCODE_STATE_TRANSFER 'O'
#define OPCODE_VERIFY 'V'           // verify chains and free lists
#define OPCODE_LOG_ON 'X'           // enqueue log on for all requests
#define OPCODE_LOG_ON_USER 'x'      // enqueue log on for one user name
#define OPCODE_LOG_OFF 'Y'          // enqueue log off
#define OPCODE_LOG_OFF_TRUNC 'y'    // enqueue log off after truncating the log
#define OPCODE_REPLOG_UP 'Z'        // replication log level up
#define OPCODE_REPLOG_OFF 'z'       // replication log off
#define OPCODE_ADMIN_A 'A'          // passed on by the client; refused by the table
#define OPCODE_ADMIN_C 'C'          // passed on by the client; refused by the table
// Letters the enqueue log names although no client sends them.
#define OPCODE_GET_USER '7'         // read the user (the test driver answers it with 0)
#define OPCODE_CLEAR_STAT '8'
#define OPCODE_ENQ_OFF 'F'
#define OPCODE_ENQ_STAT 'S'
#define OPCODE_ENQ_ON 'T'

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

// The administrative work of the lock table's EnqueOpMem.
enum class EnqAdminWork : uint8_t {
  None,     // refused: "Illegal OpCode", 4
  Frame,    // one operation under the table's frame (statistics, dump, enqueue id, transfer, verify)
  Cleanup,  // the owner's entries removed
  Stamp,    // the stamp read
  Switch,   // a switch of the administration (backup, enqueue log, replication log)
};

// How the enqueue log writes a request.
enum class EnqLogLine : uint8_t {
  None,        // not at all
  PerGranule,  // one line per granule (and only for the logged user name)
  Admin,       // one line with the owners and the user name
};

struct EnqOpcodeRow {
  bool ReadsGranules;        // the client takes Obj, UsTp and the granules
  bool WaitBySync;           // OpMode is set from the caller's sync flag
  bool Wait;                 // what EnqueOp is told (Operation only)
  EnqOwnerCheck Owner;
  EnqClientAction Action;
  EnqTableOp Table;
  uint32_t EnqGlobalStatistics::*Time;  // where the table operation's time goes (null: none)
  EnqAdminWork Admin = EnqAdminWork::None;  // the table's administrative work (Table Admin)
  EnqLogLine Log = EnqLogLine::None;         // the enqueue log's line
  const char16_t* LogName = nullptr;         // its six-unit name in the log (null: "??????")
};

namespace enqopcodes {

struct Table {
  EnqOpcodeRow row[128];
};

constexpr EnqOpcodeRow kNone = {false, false, false, EnqOwnerCheck::None, EnqClientAction::Refuse,
                                EnqTableOp::None, nullptr};

// Builds the table at compile time: every letter is refused (kNone) until a
// row names it; then each opcode's client fields (granules, wait, owner
// check, client action, table operation, time counter), the lock table's
// administrative work and the enqueue log's line and six-unit name.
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

  // The lock table's administrative work.
  auto work = [&t](EnqAdminWork w, std::initializer_list<char> ops) {
    for (char op : ops) t.row[static_cast<unsigned char>(op)].Admin = w;
  };
  work(EnqAdminWork::Frame, {OPCODE_RESET_STAT, OPCODE_STATISTICS, OPCODE_DUMP, OPCODE_GET_ENQID, OPCODE_SET_ENQID,
                             OPCODE_STATE_TRANSFER, OPCODE_VERIFY});
  work(EnqAdminWork::Cleanup, {OPCODE_CLEANUP});
  work(EnqAdminWork::Stamp, {OPCODE_STAMP});
  work(EnqAdminWork::Switch, {OPCODE_BACKUP_ON, OPCODE_BACKUP_OFF, OPCODE_LOG_ON, OPCODE_LOG_ON_USER, OPCODE_LOG_OFF,
                              OPCODE_LOG_OFF_TRUNC, OPCODE_REPLOG_UP, OPCODE_REPLOG_OFF});

  // The enqueue log's lines and names.
  auto log = [&t](char op, EnqLogLine line, const char16_t* name) {
    t.row[static_cast<unsigned char>(op)].Log = line;
    t.row[static_cast<unsigned char>(op)].LogName = name;
  };
  using L = EnqLogLine;
  log(OPCODE_ENQUE, L::PerGranule, u"Enque ");
  log(OPCODE_DEQUE, L::PerGranule, u"Deque ");
  log(OPCODE_REMOVE_GENERIC, L::PerGranule, u"RemGen");
  log(OPCODE_QUERY, L::PerGranule, u"Query ");
  log(OPCODE_REMOVE, L::PerGranule, u"Remove");
  log(OPCODE_RESET_STAT, L::Admin, u"RstSta");
  log(OPCODE_STATISTICS, L::Admin, u"Statis");
  log(OPCODE_DEQUE_ALL, L::Admin, u"DeqAll");
  log(OPCODE_CLEANUP, L::Admin, u"Clean ");
  log(OPCODE_GET_USER, L::Admin, u"GetUsr");
  log(OPCODE_CLEAR_STAT, L::Admin, u"ClrSta");
  log(OPCODE_STAT_PRINT, L::Admin, u"GetSta");
  log(OPCODE_ADMIN_A, L::Admin, nullptr);
  log(OPCODE_ADMIN_C, L::Admin, nullptr);
  log(OPCODE_ENQ_OFF, L::Admin, u"EnqOFF");
  log(OPCODE_PERM, L::Admin, u"PermVB");
  log(OPCODE_ENQ_STAT, L::Admin, u"EnStat");
  log(OPCODE_ENQ_ON, L::Admin, u"EnqON ");
  log(OPCODE_LOG_ON, L::Admin, u"LogON ");
  log(OPCODE_LOG_OFF, L::Admin, u"LogOFF");
  log(OPCODE_LOG_ON_USER, L::Admin, u"LogON ");
  log(OPCODE_LOG_OFF_TRUNC, L::Admin, u"LogOFF");
  return t;
}

inline constexpr Table kTable = build();

}  // namespace enqopcodes

// The row of an opcode letter (the refusing row for any letter not in the table).
constexpr const EnqOpcodeRow& EnqOpcode(ORV_UTF16 op) {
  return op < 128 ? enqopcodes::kTable.row[op] : enqopcodes::kNone;
}

// The server side runs what the LOCAL location runs on the table: the rows
// with a table operation; every other letter it refuses (4, "GE6").
constexpr bool EnqOpcodeServerRuns(ORV_UTF16 op) { return EnqOpcode(op).Table != EnqTableOp::None; }

static_assert(EnqOpcode(OPCODE_ENQUE).Action == EnqClientAction::Lock && EnqOpcode(OPCODE_QUERY).ReadsGranules);
static_assert(EnqOpcode(OPCODE_STATISTICS).Table == EnqTableOp::Admin &&
              EnqOpcode(OPCODE_STAT_PRINT).Table == EnqTableOp::None);
static_assert(EnqOpcode(u'q').Action == EnqClientAction::Refuse && EnqOpcode(0x2031).Action == EnqClientAction::Refuse);
