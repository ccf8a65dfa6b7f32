// The registry store: one file of keys and typed values (format in
// os/ntreg.h). Every operation reads the whole file under a shared lock of
// "<file>.lock"; a change is made under the exclusive lock by writing the new
// store to a temporary file and renaming it over the old one.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/ntport.h"
#include "os/ntreg.h"
#include "os/osfile.h"
#include "os/osint.h"

// A handle names a key by root and normalized path and holds no file data. Every call through it
// rereads the store, so it sees changes made since it was opened.
struct NtRegKey {
  uint32_t root;
  std::u16string path;
};

namespace {

// fail records nonzero codes and NtSetLastError records any code, so a success leaves the previous
// code in place.
thread_local uint32_t tLastError = 0;

// data holds raw bytes; string data keeps its 16-bit units low byte first, as asText reads them
// and decodeData writes them.
struct Value {
  std::u16string name;
  uint32_t type;
  std::string data;
};
// There is one entry per path, with no separators at its ends. Parents are entries of their own,
// and children are found only by path prefix.
struct Key {
  uint32_t root;
  std::u16string path;
  std::vector<Value> values;
};
using Store = std::vector<Key>;

// --- texts of the file --------------------------------------------------------------

const struct {
  uint32_t root;
  const char* name;
} kRoots[] = {{NT_HKEY_CLASSES_ROOT, "HKCR"},
              {NT_HKEY_CURRENT_USER, "HKCU"},
              {NT_HKEY_LOCAL_MACHINE, "HKLM"},
              {NT_HKEY_USERS, "HKU"}};

// Returns null for a root outside kRoots. The open and create calls refuse such roots and parse
// admits only listed names, so format always finds a name for a stored key.
const char* rootName(uint32_t root) {
  for (auto& r : kRoots)
    if (r.root == root) return r.name;
  return nullptr;
}

bool rootOf(const std::string& name, uint32_t* root) {
  for (auto& r : kRoots)
    if (name == r.name) {
      *root = r.root;
      return true;
    }
  return false;
}

// Backslash, tab, newline and zero become two-character escapes, so a field never holds the tab
// and newline that divide fields and lines. For example, "a\tb" becomes "a\\tb".
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A backslash at the very end is kept as it is. An escape of any other character gives that
    // character, so "\q" reads as "q".
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 't' ? '\t' : c == 'n' ? '\n' : c == '0' ? '\0' : c;
  }
  return out;
}

std::string utf8(const std::u16string& s) { return osint::ToUtf8(s.c_str(), s.size()); }

std::u16string utf16(const std::string& s) {
  // The text may hold zero units: convert piece by piece.
  std::u16string out;
  size_t start = 0;
  for (;;) {
    // Example: "a", zero, "b" converts "a", adds a zero unit, then converts "b".
    size_t end = s.find('\0', start);
    out += osint::FromUtf8(s.substr(start, end == std::string::npos ? std::string::npos : end - start).c_str());
    if (end == std::string::npos) return out;
    out += u'\0';
    start = end + 1;
  }
}

bool isStringType(uint32_t t) { return t == NT_REG_SZ || t == NT_REG_EXPAND_SZ || t == NT_REG_MULTI_SZ; }

// String data as text when it is whole 16-bit units without stray surrogates.
bool asText(const std::string& data, std::u16string* units) {
  // An odd byte count cannot be whole units, so such data goes to the hex form.
  if (data.size() % 2) return false;
  units->resize(data.size() / 2);
  for (size_t i = 0; i < units->size(); i++)
    (*units)[i] = static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                        static_cast<unsigned char>(data[2 * i + 1]) << 8);
  for (size_t i = 0; i < units->size(); i++) {
    char16_t c = (*units)[i];
    // A high surrogate must be followed by a low one, and a low one must not stand alone. Any
    // other pairing sends the data to the hex form.
    if (c >= 0xD800 && c < 0xDC00) {
      if (i + 1 >= units->size() || (*units)[i + 1] < 0xDC00 || (*units)[i + 1] >= 0xE000) return false;
      i++;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return false;
    }
  }
  return true;
}

std::string encodeData(uint32_t type, const std::string& data) {
  std::u16string units;
  // Otherwise the value is written as "x:" and two lowercase hex digits per byte, so bytes 0x01
  // 0xAB give "x:01ab".
  if (isStringType(type) && asText(data, &units)) return "s:" + escape(utf8(units));
  static const char kHex[] = "0123456789abcdef";
  std::string out = "x:";
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool decodeData(const std::string& text, std::string* data) {
  data->clear();
  if (text.compare(0, 2, "s:") == 0) {
    // Each unit is stored low byte first, giving an even byte count.
    for (char16_t u : utf16(unescape(text.substr(2)))) {
      *data += static_cast<char>(u & 0xFF);
      *data += static_cast<char>(u >> 8);
    }
    return true;
  }
  // The prefix has two characters, so an even total means whole hex pairs. A pair strtol cannot
  // read completely fails the whole value.
  if (text.compare(0, 2, "x:") != 0 || text.size() % 2) return false;
  for (size_t i = 2; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string byte = text.substr(i, 2);
    long v = strtol(byte.c_str(), &end, 16);
    if (*end) return false;
    *data += static_cast<char>(v);
  }
  return true;
}

// Empty fields are kept: n tabs give n + 1 fields.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t t = line.find('\t', start);
    f.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
    if (t == std::string::npos) return f;
    start = t + 1;
  }
}

// --- keys -------------------------------------------------------------------------

bool sameName(const std::u16string& a, const std::u16string& b) {
  // Names and paths compare without case.
  return a.size() == b.size() && osint::U16EqualNoCase(a.c_str(), b.c_str());
}

// The path without separators at its ends and with "/" read as "\".
std::u16string normPath(const ORV_UTF16* p) {
  // Example: "/A/B\\" becomes "A\\B", and null becomes the empty path, which stands for the root.
  std::u16string s = p ? p : u"";
  for (char16_t& c : s)
    if (c == u'/') c = u'\\';
  while (!s.empty() && s.back() == u'\\') s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == u'\\') i++;
  return s.substr(i);
}

Key* findKey(Store& st, uint32_t root, const std::u16string& path) {
  for (Key& k : st)
    if (k.root == root && sameName(k.path, path)) return &k;
  return nullptr;
}

Value* findValue(Key& k, const std::u16string& name) {
  for (Value& v : k.values)
    if (sameName(v.name, name)) return &v;
  return nullptr;
}

// --- the file ---------------------------------------------------------------------

// The store, its lock file and the new store written beside it are named
// where others may place a file: each is opened as such a name is
// (OsOpenNamed: no link followed, never blocking, only a regular file; the
// lock and the new store with one link, the new store only as this user's).

const char* storeFile() {
  // Every operation fails with NT_ERROR_FILE_NOT_FOUND while this variable is unset or empty.
  const char* f = getenv(NT_REGISTRY_FILE_ENV);
  return f && *f ? f : nullptr;
}

// Holds the lock file's lock for the life of the object.
struct Lock {
  int fd = -1;
  // flock is retried when a signal interrupts it. Any other failure leaves the object unlocked,
  // and the caller goes on.
  Lock(const char* file, int how) {
    std::string lock = std::string(file) + ".lock";
    fd = OsOpenNamed(lock.c_str(), O_RDWR | O_CREAT, 0660, OS_NAMED_ONE_LINK, nullptr, 0);
    // If the lock file cannot be opened for writing, an existing one is opened read-only, which
    // flock accepts as well.
    if (fd < 0) fd = OsOpenNamed(lock.c_str(), O_RDONLY, 0, 0, nullptr, 0);
    // Without a lock file a reader still sees whole stores (rename is atomic).
    if (fd >= 0)
      while (flock(fd, how) != 0 && errno == EINTR) {
      }
  }
  // Closing the descriptor releases the lock.
  ~Lock() {
    if (fd >= 0) close(fd);
  }
};

bool parse(const std::string& text, Store* st) {
  size_t pos = text.find('\n');
  // The first line must be exactly the header. Otherwise only an empty text counts, as an empty
  // store, and anything else is invalid data.
  if (pos == std::string::npos || text.compare(0, pos, "ORV registry 1") != 0) return text.empty();
  // ++pos steps over the newline that ended the previous line.
  while (++pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f = splitTabs(text.substr(pos, end - pos));
    pos = end;
    uint32_t root;
    // Lines with fewer than three fields or an unknown root are skipped, so blank lines are
    // ignored.
    if (f.size() < 3 || !rootOf(f[1], &root)) continue;
    std::u16string path = utf16(unescape(f[2]));
    if (f[0] == "K" && !findKey(*st, root, path)) st->push_back({root, path, {}});
    // A V line needs six fields: kind, root, path, name, decimal type and data. Its key is made if
    // no K line came before it.
    if (f[0] != "V" || f.size() != 6) continue;
    Key* k = findKey(*st, root, path);
    if (!k) {
      st->push_back({root, path, {}});
      k = &st->back();
    }
    Value v{utf16(unescape(f[3])), static_cast<uint32_t>(strtoul(f[4].c_str(), nullptr, 10)), {}};
    // Data that does not decode drops that value but keeps the rest of the file.
    if (decodeData(f[5], &v.data)) k->values.push_back(v);
  }
  return true;
}

bool readStore(const char* file, Store* st) {
  FILE* fp = OsFopenNamed(file, "rb", 0, 0, nullptr, 0);
  // A missing store reads as empty. Any other open failure makes the caller answer
  // NT_ERROR_INVALID_DATA.
  if (!fp) return errno == ENOENT;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  fclose(fp);
  return parse(text, st);
}

// Keys are written in store order, each K line followed by its V lines, so parse rebuilds the same
// store.
std::string format(const Store& st) {
  std::string out = "ORV registry 1\n";
  for (const Key& k : st) {
    std::string head = std::string(rootName(k.root)) + "\t" + escape(utf8(k.path));
    out += "K\t" + head + "\n";
    for (const Value& v : k.values)
      out += "V\t" + head + "\t" + escape(utf8(v.name)) + "\t" + std::to_string(v.type) + "\t" +
             encodeData(v.type, v.data) + "\n";
  }
  return out;
}

bool writeStore(const char* file, const Store& st) {
  // The process id in the name keeps processes from sharing one temporary file.
  std::string tmp = std::string(file) + ".tmp." + std::to_string(getpid());
  int fd = OsOpenNamed(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660, OS_NAMED_ONE_LINK | OS_NAMED_OWN_USER,
                       nullptr, 0);
  if (fd < 0) return false;
  std::string text = format(st);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The rename happens only after every byte is written, flushed and closed. On any failure the
  // temporary file is removed and the old store is left as it was.
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), file) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Reads the store under the shared lock and lets `fn` look at it.
uint32_t withStore(const std::function<uint32_t(Store&)>& fn) {
  const char* file = storeFile();
  if (!file) return NT_ERROR_FILE_NOT_FOUND;
  // The lock lasts until this function returns, after fn has run.
  Lock lock(file, LOCK_SH);
  Store st;
  if (!readStore(file, &st)) return NT_ERROR_INVALID_DATA;
  return fn(st);
}

// Reads the store under the exclusive lock, lets `fn` change it and writes it
// back when `fn` answers 0.
uint32_t changeStore(const std::function<uint32_t(Store&)>& fn) {
  const char* file = storeFile();
  if (!file) return NT_ERROR_FILE_NOT_FOUND;
  Lock lock(file, LOCK_EX);
  Store st;
  if (!readStore(file, &st)) return NT_ERROR_INVALID_DATA;
  // Only a zero answer from fn leads to a write. A failed write is reported as the code matching
  // errno.
  uint32_t rc = fn(st);
  if (rc == 0 && !writeStore(file, st)) rc = NTWin32ErrorOfErrno(errno);
  return rc;
}

uint32_t fail(uint32_t rc) {
  // The code is returned unchanged, so calls can wrap their answer in fail.
  if (rc) tLastError = rc;
  return rc;
}

// Copies data out as the query calls do.
uint32_t giveData(const Value& v, uint32_t* type, void* data, uint32_t* size) {
  if (type) *type = v.type;
  // *size is the room on entry and the value's length on return. Without a data buffer, only type
  // and size are reported. Example: a 10-byte value with *size 8 sets *size to 10 and answers
  // NT_ERROR_MORE_DATA, copying nothing.
  uint32_t room = size ? *size : 0;
  if (size) *size = static_cast<uint32_t>(v.data.size());
  if (!data) return 0;
  if (room < v.data.size()) return NT_ERROR_MORE_DATA;
  memcpy(data, v.data.data(), v.data.size());
  return 0;
}

}  // namespace

uint32_t NtGetLastError(void) { return tLastError; }
void NtSetLastError(uint32_t code) { tLastError = code; }

uint32_t NtRegOpenKey(uint32_t root, const ORV_UTF16* subkey, NtRegKey** key) {
  *key = nullptr;
  if (!rootName(root)) return fail(NT_ERROR_INVALID_PARAMETER);
  std::u16string path = normPath(subkey);
  uint32_t rc = withStore([&](Store& st) -> uint32_t {
    // An empty path is the root and always opens while the store is readable; any other path must
    // have an entry.
    return path.empty() || findKey(st, root, path) ? 0 : NT_ERROR_FILE_NOT_FOUND;
  });
  // The caller owns the handle and frees it with NtRegCloseKey.
  if (rc == 0) *key = new NtRegKey{root, path};
  return fail(rc);
}

uint32_t NtRegCreateKey(uint32_t root, const ORV_UTF16* subkey, NtRegKey** key) {
  *key = nullptr;
  if (!rootName(root)) return fail(NT_ERROR_INVALID_PARAMETER);
  std::u16string path = normPath(subkey);
  uint32_t rc = changeStore([&](Store& st) -> uint32_t {
    // Each missing ancestor is added, then the key itself: for "A\B\C" the parts "A", "A\B" and
    // "A\B\C" are checked. The store is rewritten even when nothing was added.
    for (size_t i = 0; i <= path.size(); i++) {
      if (i < path.size() && path[i] != u'\\') continue;
      std::u16string part = path.substr(0, i);
      if (!part.empty() && !findKey(st, root, part)) st.push_back({root, part, {}});
    }
    return 0;
  });
  if (rc == 0) *key = new NtRegKey{root, path};
  return fail(rc);
}

void NtRegCloseKey(NtRegKey* key) { delete key; }

uint32_t NtRegQueryValue(NtRegKey* key, const ORV_UTF16* name, uint32_t* type, void* data, uint32_t* size) {
  // A null name is the empty name.
  std::u16string n = name ? name : u"";
  return fail(withStore([&](Store& st) -> uint32_t {
    Key* k = findKey(st, key->root, key->path);
    Value* v = k ? findValue(*k, n) : nullptr;
    return v ? giveData(*v, type, data, size) : NT_ERROR_FILE_NOT_FOUND;
  }));
}

uint32_t NtRegSetValueData(NtRegKey* key, const ORV_UTF16* name, uint32_t type, const void* data,
                           uint32_t size) {
  std::u16string n = name ? name : u"";
  // The bytes are copied before the lock is taken. Null data stores an empty value whatever size
  // says.
  std::string bytes(static_cast<const char*>(data), data ? size : 0);
  return fail(changeStore([&](Store& st) -> uint32_t {
    Key* k = key->path.empty() ? nullptr : findKey(st, key->root, key->path);
    if (!k && key->path.empty()) {
      st.push_back({key->root, u"", {}});
      k = &st.back();
    }
    // Outside the root, setting a value never creates a key.
    if (!k) return NT_ERROR_FILE_NOT_FOUND;
    // A match found without case keeps its stored name and takes the new type and data.
    if (Value* v = findValue(*k, n)) {
      v->type = type;
      v->data = bytes;
    } else {
      k->values.push_back({n, type, bytes});
    }
    return 0;
  }));
}

uint32_t NtRegDeleteValue(NtRegKey* key, const ORV_UTF16* name) {
  std::u16string n = name ? name : u"";
  return fail(changeStore([&](Store& st) -> uint32_t {
    Key* k = findKey(st, key->root, key->path);
    if (!k) return NT_ERROR_FILE_NOT_FOUND;
    // Only the first value matching without case is removed.
    for (size_t i = 0; i < k->values.size(); i++)
      if (sameName(k->values[i].name, n)) {
        k->values.erase(k->values.begin() + static_cast<long>(i));
        return 0;
      }
    return NT_ERROR_FILE_NOT_FOUND;
  }));
}

static uint32_t copyName(const std::u16string& s, ORV_UTF16* out, uint32_t units) {
  // The name needs its length plus one units; for example, "Path" needs 5. When it does not fit,
  // nothing is written.
  if (s.size() + 1 > units) return NT_ERROR_MORE_DATA;
  memcpy(out, s.c_str(), (s.size() + 1) * sizeof(ORV_UTF16));
  return 0;
}

uint32_t NtRegEnumValue(NtRegKey* key, uint32_t index, ORV_UTF16* name, uint32_t nameUnits, uint32_t* type,
                        void* data, uint32_t* size) {
  return fail(withStore([&](Store& st) -> uint32_t {
    Key* k = findKey(st, key->root, key->path);
    if (!k) return NT_ERROR_FILE_NOT_FOUND;
    // Indexes follow stored order and each call rereads the store, so a deletion between calls
    // moves later values down by one.
    if (index >= k->values.size()) return NT_ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[index];
    // A name that does not fit answers NT_ERROR_MORE_DATA before any data is copied.
    uint32_t rc = copyName(v.name, name, nameUnits);
    return rc ? rc : giveData(v, type, data, size);
  }));
}

uint32_t NtRegEnumKey(NtRegKey* key, uint32_t index, ORV_UTF16* name, uint32_t nameUnits) {
  return fail(withStore([&](Store& st) -> uint32_t {
    if (!key->path.empty() && !findKey(st, key->root, key->path)) return NT_ERROR_FILE_NOT_FOUND;
    std::u16string prefix = key->path.empty() ? u"" : key->path + u"\\";
    uint32_t i = 0;
    for (const Key& k : st) {
      // Paths no longer than the prefix, the key itself included, are skipped.
      if (k.root != key->root || k.path.size() <= prefix.size()) continue;
      if (!sameName(k.path.substr(0, prefix.size()), prefix)) continue;
      std::u16string rest = k.path.substr(prefix.size());
      // Only direct children count. With key "A" and entries "A\B", "A\B\C" and "A\D", index 0
      // gives "B", 1 gives "D" and 2 gives NT_ERROR_NO_MORE_ITEMS. A child without its own entry
      // is not listed.
      if (rest.find(u'\\') != std::u16string::npos) continue;
      if (i++ == index) return copyName(rest, name, nameUnits);
    }
    return NT_ERROR_NO_MORE_ITEMS;
  }));
}
