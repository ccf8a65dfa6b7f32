// Helpers of the ENC tests: fragments and parameter lists written byte by
// byte from their layouts, a scripted peer (plain sockets in a thread of its
// own, so that it shares nothing with NI) and a fixture that brings NI up and
// the client layers down around each test.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "enc/enc.h"
#include "ni/ni_fixture.h"
#include "support/socket_read.h"
#include "support/wire_bytes.h"
#include "support/text16.h"

namespace enctest {

using Bytes = std::vector<uint8_t>;

using lktest::AppendBe32;

// One fragment: the header as the layout gives it, then the data.
inline Bytes Frag(uint32_t id, uint32_t total, uint8_t dest, uint8_t opcode, uint8_t more,
                  uint8_t type, const Bytes& data, uint32_t magic = ENC_MAGIC,
                  int64_t fragLen = -1) {
  Bytes b;
  AppendBe32(b, magic);
  AppendBe32(b, id);
  AppendBe32(b, total);
  AppendBe32(b, fragLen >= 0 ? uint32_t(fragLen) : uint32_t(data.size() + 20));
  b.push_back(dest), b.push_back(opcode), b.push_back(more), b.push_back(type);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A parameter list of (tag, value) entries; tag 6 and unknown tags get their
// length 4; tag 3 takes `name` as its value.
inline Bytes ParamList(const std::vector<std::pair<int32_t, int32_t>>& entries,
                       const std::string& name = "") {
  Bytes b;
  AppendBe32(b, uint32_t(entries.size()));
  for (auto [tag, value] : entries) {
    AppendBe32(b, uint32_t(tag));
    if (tag == 3) {
      b.insert(b.end(), name.begin(), name.end());
      b.push_back(0);
      continue;
    }
    if (tag >= 6 || tag < 0) AppendBe32(b, 4);
    AppendBe32(b, uint32_t(value));
  }
  return b;
}

inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = uint8_t(x >> 16);
  }
  return b;
}

using lktest::ReadFull;

// A peer on loopback speaking NI framing over plain sockets in its own
// thread. The script gets the peer after each accepted connection; Accept
// waits for the next one.
class ScriptPeer {
 public:
  explicit ScriptPeer(std::function<void(ScriptPeer&)> script) : script_(std::move(script)) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(lfd_, 4);
    thread_ = std::thread([this] {
      if (Accept()) script_(*this);
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    });
  }
  ~ScriptPeer() {
    thread_.join();
    close(lfd_);
  }
  std::u16string Service() const { return lktest::U16(std::to_string(port_)); }
  // Waits for the next connection (at most 10 s); the one before is closed.
  bool Accept() {
    if (fd_ >= 0) close(fd_);
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    fd_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  bool ReadAll(uint8_t* p, size_t n) { return ReadFull(fd_, p, n); }
  // One NI message; false at the end of the connection.
  bool Read(Bytes* body) {
    uint8_t len[4];
    if (!ReadAll(len, 4)) return false;
    body->resize(OrvGetBe32(len));
    return body->empty() || ReadAll(body->data(), body->size());
  }
  bool Write(const Bytes& body) {
    Bytes m;
    AppendBe32(m, uint32_t(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    size_t off = 0;
    while (off < m.size()) {
      ssize_t k = send(fd_, m.data() + off, m.size() - off, MSG_NOSIGNAL);
      if (k <= 0) return false;
      off += size_t(k);
    }
    return true;
  }
  // Answers the parameter request with the given list (default: both
  // lengths 262144, version 3, Unicode).
  bool Negotiate(const Bytes& list = ParamList({{0, 0x40000}, {1, 0x40000}, {5, 3}, {6, 1}})) {
    Bytes req;
    if (!Read(&req) || req.size() < 20 || req[16] != 6 || req[17] != 1) return false;
    request_ = req;
    return Write(Frag(0, uint32_t(list.size() + 20), 6, 2, 0, 2, list));
  }
  // Reads one request fragment: its id and data.
  bool Request(uint32_t* id, Bytes* data, uint8_t* dest = nullptr) {
    Bytes m;
    if (!Read(&m) || m.size() < 20) return false;
    *id = OrvGetBe32(&m[4]);
    if (dest) *dest = m[16];
    data->assign(m.begin() + 20, m.end());
    return true;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const Bytes& ParamRequest() const { return request_; }
  int fd() const { return fd_; }

 private:
  std::function<void(ScriptPeer&)> script_;
  int lfd_ = -1, fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  Bytes request_;
};

class EncTest : public nitest::NiTest {
 public:
  void SetUp() override {
    nitest::NiTest::SetUp();
    TrcLevel = 2;
  }
  void TearDown() override {
    EnsaCliReset();
    EncCliReset();
    nitest::NiTest::TearDown();
  }
};

}  // namespace enctest
