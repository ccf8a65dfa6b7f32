// Condensed rows of the query answers: the writer (trailing blanks dropped by
// the condensing setting, integers and texts in the order the client asked
// for) and the reader, which checks a row against the answer it lies in before
// it expands the row into a line of full-width fields.
#include <cstring>

#include "diag/trace.h"
#include "enq/enq.h"
#include "enq/param.h"
#include "enqdef/query.h"
#include "text/byteorder.h"
#include "text/strblank.h"

uint32_t EnqQryGet32(const uint8_t* p, bool bigEndian) {
  uint32_t v;
  if (bigEndian) return OrvGetBe32(p);
  std::memcpy(&v, p, 4);
  return v;
}

void EnqQryPut32(uint8_t* p, uint32_t v, bool bigEndian) {
  if (!bigEndian) {
    std::memcpy(p, &v, 4);
    return;
  }
  OrvPutBe32(p, v);
}

namespace {

void putUnits(uint8_t* p, const ORV_UTF16* s, int32_t n, bool bigEndian) {
  if (!bigEndian) {
    std::memcpy(p, s, size_t(n) * 2);
    return;
  }
  for (int32_t i = 0; i < n; ++i) OrvPutBe16(p + 2 * i, s[i]);
}

void getUnits(ORV_UTF16* d, const uint8_t* p, int32_t n, bool bigEndian) {
  if (!bigEndian) {
    std::memcpy(d, p, size_t(n) * 2);
    return;
  }
  for (int32_t i = 0; i < n; ++i) d[i] = OrvGetBe16(p + 2 * i);
}

// Width in units of each field type (0: a type without content; -1 unknown).
int32_t fieldWidth(int32_t type) {
  constexpr int32_t kTypes = int32_t(sizeof EnqQryFieldWidth / sizeof EnqQryFieldWidth[0]);
  return type >= QR_T_NAME && type < kTypes ? EnqQryFieldWidth[type] : -1;
}

ORV_UTF16* fieldPlace(EnqQueryLine* l, int32_t type) {
  switch (type) {
    case QR_T_NAME: return l->Name;
    case QR_T_MODE: return l->Mode;
    case QR_T_ARG: return l->Arg;
    case QR_T_USER: return l->User;
    case QR_T_USVB: return l->UsVB;
    case QR_T_OBJ: return l->Obj;
    case QR_T_CLIENT: return l->Client;
    case QR_T_UNAME: return l->Uname;
    case QR_T_TCODE: return l->Tcode;
    default: return nullptr;
  }
}

void blankLine(EnqQueryLine* l) {
  for (int32_t t = QR_T_NAME; t <= QR_T_TCODE; ++t) {
    ORV_UTF16* f = fieldPlace(l, t);
    int32_t w = fieldWidth(t);
    EnqBlankField(f, size_t(w));
  }
  l->Use = l->UseVB = 0;
  l->BackupType = u' ';
}

}  // namespace

int32_t EnqCondensedLength(const ORV_UTF16* text, int32_t n, int32_t c) {
  if (c < 2) return n;
  if (c <= 4) return StrLenNoBlankU(text, n);
  for (;;) {
    if (n <= c) return n;
    for (int32_t i = n - c; i < n; ++i)
      if (text[i] != u' ') return n;
    n -= c;
  }
}

int32_t EnqStoreRowCondensed(uint8_t* row, const EnqQueryLine& line, bool intsBE, bool textsBE) {
  // Every byte of the row is written, the zeros between its parts included,
  // and none behind it: a listing stores thousands of rows into packages
  // used before, and clearing the largest row's room for each cost more
  // than the row itself.
  EnqQryPut32(row + QR_USE, uint32_t(line.Use), intsBE);
  EnqQryPut32(row + QR_USEVB, uint32_t(line.UseVB), intsBE);
  putUnits(row + QR_BACKUP, &line.BackupType, 1, textsBE);
  std::memset(row + QR_BACKUP + 2, 0, ENQ_QRY_ROW_FIXED - (QR_BACKUP + 2));
  DPTRC(TrcFileEnq, 3, u"STO_FIXED_SIZE_FIELDS Use %d, UseVB %d, BackupType %c\n", int(line.Use),
        int(line.UseVB), line.BackupType);
  struct Field {
    int32_t type;
    const ORV_UTF16* text;
    int32_t width;
    bool condensed;
  };
  const Field fields[] = {
      {QR_T_NAME, line.Name, 30, true},   {QR_T_MODE, line.Mode, 1, false},   {QR_T_ARG, line.Arg, 150, true},
      {QR_T_USER, line.User, 58, false},  {QR_T_USVB, line.UsVB, 58, false},  {QR_T_OBJ, line.Obj, 16, true},
      {QR_T_CLIENT, line.Client, 3, false}, {QR_T_UNAME, line.Uname, 12, true}, {QR_T_TCODE, line.Tcode, 20, true},
  };
  int32_t ofs = ENQ_QRY_ROW_FIXED;
  int i = 0;
  for (const Field& f : fields) {
    int32_t n = f.condensed ? EnqCondensedLength(f.text, f.width, EnqQueryCondense) : f.width;
    uint8_t* d = row + QR_DESC + 12 * i;
    EnqQryPut32(d, uint32_t(f.type), intsBE);
    EnqQryPut32(d + 4, uint32_t(ofs), intsBE);
    EnqQryPut32(d + 8, uint32_t(n * 2), intsBE);
    putUnits(row + ofs, f.text, n, textsBE);
    row[ofs + n * 2] = row[ofs + n * 2 + 1] = 0;
    DPTRC(TrcFileEnq, 3, u"STO_FIELD(%d Typ=%d, RawOfs=%d, RawLen=%d : %.*s\n", i, int(f.type), int(ofs),
          int(n * 2), int(n), f.text);
    ofs += n * 2 + 2;  // the zero unit behind the field
    ++i;
  }
  // The descriptors of no field end the reader's walk.
  std::memset(row + QR_DESC + 12 * i, 0, size_t(12 * (QR_DESC_COUNT - i)));
  // ofs is the end of the last field plus its zero unit.
  int32_t size = (ofs + 15) / 16 * 16;
  std::memset(row + ofs, 0, size_t(size - ofs));
  EnqQryPut32(row + QR_SIZE, uint32_t(size), intsBE);
  return size;
}

int EnqExpandRow(const uint8_t* row, int32_t room, bool intsBE, bool textsBE, EnqQueryLine* line,
                 int32_t* rowSize) {
  const char16_t* fn = u"EnqueQueryRemote";
  // Rows come from two writers: the condensed form (texts from 164) and the
  // object stream's reader (texts from 158); a field may begin behind the
  // fixed fields either way.
  if (room < ENQ_QRY_ROW_MIN) {
    DPTRC_ERR(TrcFileEnq, u"%s: row beyond the answer (%d bytes left)", fn, int(room));
    return ENQ_ERROR;
  }
  int32_t size = int32_t(EnqQryGet32(row + QR_SIZE, intsBE));
  if (size < ENQ_QRY_ROW_MIN || size > ENQ_QRY_ROW_MAX || size > room) {
    DPTRC_ERR(TrcFileEnq, u"%s: bad row size %d expect(%d..%d), %d bytes left", fn, int(size),
              int(ENQ_QRY_ROW_MIN), int(ENQ_QRY_ROW_MAX), int(room));
    return ENQ_ERROR;
  }
  blankLine(line);
  line->Use = int32_t(EnqQryGet32(row + QR_USE, intsBE));
  line->UseVB = int32_t(EnqQryGet32(row + QR_USEVB, intsBE));
  getUnits(&line->BackupType, row + QR_BACKUP, 1, textsBE);
  for (int32_t i = 0; i < QR_DESC_COUNT; ++i) {
    const uint8_t* d = row + QR_DESC + 12 * i;
    int32_t type = int32_t(EnqQryGet32(d, intsBE));
    if (type == 0) break;
    int32_t ofs = int32_t(EnqQryGet32(d + 4, intsBE));
    int32_t len = int32_t(EnqQryGet32(d + 8, intsBE));
    if (len == 0) continue;
    if (ofs < ENQ_QRY_ROW_MIN || len < 0 || ofs > size || len > size - ofs) {
      DPTRC_ERR(TrcFileEnq, u"%s: field %d outside its row (ofs %d, len %d, row %d)", fn, int(i), int(ofs),
                int(len), int(size));
      return ENQ_ERROR;
    }
    int32_t w = fieldWidth(type);
    if (w < 0) {
      DPTRC_ERR(TrcFileEnq, u"%s: unexpected field type %d (RLn:%d, CLn%d, ROfs%d)", fn, int(type), int(size),
                int(len), int(ofs));
      continue;
    }
    if (w == 0) continue;
    int32_t units = len / 2 < w ? len / 2 : w;
    getUnits(fieldPlace(line, type), row + ofs, units, textsBE);
  }
  *rowSize = size;
  return 0;
}
