// The event log: syslog under the system's source name as ident, and an
// append-only file sink named by ORV_EVENTLOG_FILE. One line per event in the
// sink: "<source> <type> <message number> <text>\n".
//
// The message-module interface numbers messages by a three-character key
// (100 + its base-37 value) and fills up to 99 insertion strings; the message
// texts come from the catalog compiled in below.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/ntport.h"
#include "os/osfile.h"
#include "os/osint.h"

namespace {

// Settings a..z of the key "E0A", valid for the next message only.
ORV_UTF16 gSettings[26][64];
bool gSettingsReset = false;

const char* typeName(int type) {
  switch (type) {
    case NT_EVENTLOG_ERROR_TYPE: return "ERROR";
    case NT_EVENTLOG_WARNING_TYPE: return "WARNING";
    case NT_EVENTLOG_INFORMATION_TYPE: return "INFORMATION";
    default: return "EVENT";
  }
}

int syslogPriority(int type) {
  switch (type) {
    case NT_EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case NT_EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

// Writes one event to syslog and to the file sink.
void writeEvent(int type, int msgId, const std::string& text) {
  ORV_UTF16 src[160];
  NTEventSourceName(src, sizeof src / sizeof src[0]);
  std::string source = osint::ToUtf8(src);
  openlog(source.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
  syslog(syslogPriority(type), "%s", text.c_str());
  closelog();

  const char* sink = getenv(NT_EVENTLOG_FILE_ENV);
  if (!sink || !sink[0]) return;
  // A configured name in a folder others may write: no link, no FIFO.
  int fd = OsOpenNamed(sink, O_WRONLY | O_APPEND | O_CREAT, 0640, OS_NAMED_ONE_LINK, nullptr, 0);
  if (fd < 0) return;
  std::string line = source + " " + typeName(type) + " " + std::to_string(msgId) + " " + text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  // One write per line, so that lines of several processes never mix.
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

void resetSettings() {
  for (auto& s : gSettings) s[0] = 0;
}

bool isKeyE0A(const ORV_UTF16* key) {
  return key && key[0] == u'E' && key[1] == u'0' && key[2] == u'A';
}

// "E0A": the text, cut to 64 units, split at '&'; a piece starting with a
// lower-case letter stores the rest (at most 62 units) as that setting.
void takeSettings(const ORV_UTF16* text) {
  std::u16string t(text ? text : u"");
  if (t.size() > 64) t.resize(64);
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t amp = t.find(u'&', pos);
    std::u16string piece = t.substr(pos, amp == std::u16string::npos ? std::u16string::npos : amp - pos);
    if (!piece.empty() && piece[0] >= u'a' && piece[0] <= u'z') {
      std::u16string rest = piece.substr(1, 62);
      ORV_UTF16* s = gSettings[piece[0] - u'a'];
      std::copy(rest.begin(), rest.end(), s);
      s[rest.size()] = 0;
    }
    if (amp == std::u16string::npos) break;
    pos = amp + 1;
  }
}

// Insertion strings 1..: 64 single characters, the settings a..z, then the
// text (64 units at most) in pieces split at '&'.
std::vector<std::u16string> insertionStrings(const ORV_UTF16* text, size_t limit) {
  std::vector<std::u16string> out;
  std::u16string t(text ? text : u"");
  if (t.size() > 64) t.resize(64);
  for (size_t i = 0; i < 64; ++i) out.push_back(i < t.size() ? t.substr(i, 1) : std::u16string());
  for (auto& s : gSettings) out.emplace_back(s);
  size_t pos = 0;
  while (out.size() < limit) {
    size_t amp = t.find(u'&', pos);
    out.push_back(t.substr(pos, amp == std::u16string::npos ? std::u16string::npos : amp - pos));
    if (amp == std::u16string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The message catalog: number -> text with %1..%99 insertion marks.
struct CatalogEntry {
  int number;
  const char16_t* text;
};
// Keys: "Q0I" operating-system error, "Q0J" warning, "Q0K" note, "Q0L"
// failure with two parts, "Q0M" a text with the key setting 'k'.
const CatalogEntry kCatalog[] = {
    {100 + 26 * 1369 + 0 * 37 + 18, u"Operating system call failed: %91"},
    {100 + 26 * 1369 + 0 * 37 + 19, u"Warning: %91"},
    {100 + 26 * 1369 + 0 * 37 + 20, u"Note: %91"},
    {100 + 26 * 1369 + 0 * 37 + 21, u"%91 failed: %92"},
    {100 + 26 * 1369 + 0 * 37 + 22, u"%91 [%75]"},
};

const char16_t* catalogText(int number) {
  for (const auto& e : kCatalog)
    if (e.number == number) return e.text;
  return nullptr;
}

std::u16string formatMessage(const char16_t* pattern, const std::vector<std::u16string>& strings) {
  std::u16string out;
  for (const char16_t* p = pattern; *p; ++p) {
    if (*p == u'%' && p[1] >= u'1' && p[1] <= u'9') {
      int n = p[1] - u'0';
      ++p;
      if (p[1] >= u'0' && p[1] <= u'9') {
        n = n * 10 + (p[1] - u'0');
        ++p;
      }
      if (n >= 1 && static_cast<size_t>(n) <= strings.size()) out += strings[n - 1];
    } else {
      out += *p;
    }
  }
  while (!out.empty() && (out.back() == u'\n' || out.back() == u'\r')) out.pop_back();
  return out;
}

}  // namespace

void NTEventSourceName(ORV_UTF16* out, size_t size) {
  std::string name = osint::ParamValue(u"ORVSYSTEMNAME");
  std::string nr = osint::ParamValue(u"ORVSYSTEM");
  osint::CopyToU16(out, size, "ORV" + name + "_" + nr);
}

void NTReportEvent(const ORV_UTF16* text, int type) { writeEvent(type, 0, osint::ToUtf8(text)); }

int NTEventMsgId(const ORV_UTF16* key) {
  if (!key) return -1;
  static const int kWeights[3] = {1369, 37, 1};
  int sum = 0;
  for (int i = 0; i < 3; ++i) {
    ORV_UTF16 c = key[i];
    int v;
    if (c >= u'0' && c <= u'9') v = c - u'0';
    else if (c >= u'A' && c <= u'Z') v = c - 55;
    else if (c == u' ') v = 36;
    else return -1;
    sum += v * kWeights[i];
  }
  return 100 + sum;
}

void NTReportEventMsg(const ORV_UTF16* key, const ORV_UTF16* text, int type) {
  if (!gSettingsReset) {
    resetSettings();
    gSettingsReset = true;
  }
  if (isKeyE0A(key)) {
    takeSettings(text);
    return;
  }
  int id = NTEventMsgId(key);
  std::vector<std::u16string> strings = insertionStrings(text, 99);
  const char16_t* pattern = catalogText(id);
  std::u16string msg = pattern ? formatMessage(pattern, strings) : std::u16string(text ? text : u"");
  writeEvent(type, id, osint::ToUtf8(msg.c_str()));
  resetSettings();
}

int NTFormatEventMsg(const ORV_UTF16* key, const ORV_UTF16* text, int size, const ORV_UTF16* /*module*/,
                     ORV_UTF16* out) {
  if (!gSettingsReset) {
    resetSettings();
    gSettingsReset = true;
  }
  if (!out || size <= 0) return -1;
  if (isKeyE0A(key)) {
    takeSettings(text);
    out[0] = 0;
    return 0;
  }
  std::vector<std::u16string> strings = insertionStrings(text, 98);
  while (strings.size() < 99) strings.emplace_back();
  const char16_t* pattern = catalogText(NTEventMsgId(key));
  int written = 0;
  if (pattern) {
    std::u16string msg = formatMessage(pattern, strings);
    size_t n = msg.size() < static_cast<size_t>(size) - 1 ? msg.size() : static_cast<size_t>(size) - 1;
    std::copy(msg.begin(), msg.begin() + n, out);
    out[n] = 0;
    written = static_cast<int>(n);
  } else {
    out[0] = 0;
  }
  resetSettings();
  return written;
}

// --- notices ------------------------------------------------------------------

namespace {

int defaultNotice(const ORV_UTF16* text, const ORV_UTF16* title) {
  std::string line = osint::ToUtf8(title) + ": " + osint::ToUtf8(text);
  writeEvent(NT_EVENTLOG_INFORMATION_TYPE, 0, line);
  return 1;
}

NtNoticeHookFn gNoticeHook = defaultNotice;

}  // namespace

int NtNotice(const ORV_UTF16* text, const ORV_UTF16* title) {
  gNoticeHook(text, title);
  return 1;
}

NtNoticeHookFn NtSetNoticeHook(NtNoticeHookFn hook) {
  NtNoticeHookFn old = gNoticeHook;
  gNoticeHook = hook ? hook : defaultNotice;
  return old;
}
