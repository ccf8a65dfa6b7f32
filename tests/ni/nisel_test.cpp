// NI select over handle sets: exactly the handles that received data come
// back; empty sets wait for the time-out; listening handles report pending
// connections; the poll of this platform answers NIEINTERN.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ni/ni_fixture.h"
#include "ni/nipub.h"

namespace {

using nitest::ErrField;

class NiSel : public nitest::NiTest {};

bool IsSet(const NI_HDLSET& s, NI_HDL h) { return (s.bits[h >> 5] >> (h & 31)) & 1u; }
void Add(NI_HDLSET& s, NI_HDL h) {
  s.bits[h >> 5] |= 1u << (h & 31);
  ++s.hdl_count;
}

TEST_F(NiSel, FiftyHandlesOnlyTheReadyOnesReturn) {
  while (NiIUseCount() > 0) NiExit();
  ASSERT_EQ(NiInit3(256, 0), 0);
  std::vector<NITAB_ENTRY*> clients, servers;
  for (int i = 0; i < 50; ++i) {
    NITAB_ENTRY *c, *s;
    Pair(&c, &s);
    clients.push_back(c);
    servers.push_back(s);
  }
  std::vector<NI_HDL> sent;
  for (int i = 0; i < 50; i += 7) {
    int w = 0;
    ASSERT_EQ(NiIWrite(clients[static_cast<size_t>(i)], "x", 1, 5000, NI_MESG_IO, &w), 0);
    sent.push_back(servers[static_cast<size_t>(i)]->hdl);
  }
  // Wait until all of them are readable (loopback delivers at once, but the
  // select may see them in more than one round).
  NI_HDLSET rd;
  size_t seen = 0;
  for (int round = 0; round < 50 && seen < sent.size(); ++round) {
    memset(&rd, 0, sizeof rd);
    for (NITAB_ENTRY* s : servers) Add(rd, s->hdl);
    ASSERT_EQ(Ni2Select(&rd, nullptr, 5000), 0);
    seen = static_cast<size_t>(rd.hdl_count);
  }
  ASSERT_EQ(rd.hdl_count, static_cast<int32_t>(sent.size()));
  for (NITAB_ENTRY* s : servers) {
    bool expected = std::find(sent.begin(), sent.end(), s->hdl) != sent.end();
    EXPECT_EQ(IsSet(rd, s->hdl), expected) << "hdl " << s->hdl;
  }
  // Writable: every client; only the first member of the used chain when the count is 1.
  NI_HDLSET wr;
  memset(&wr, 0, sizeof wr);
  Add(wr, clients[0]->hdl);
  Add(wr, clients[1]->hdl);
  wr.hdl_count = 1;
  ASSERT_EQ(Ni2Select(nullptr, &wr, 5000), 0);
  EXPECT_EQ(wr.hdl_count, 1);
  EXPECT_TRUE(IsSet(wr, clients[1]->hdl));  // the newer record heads the chain
}

TEST_F(NiSel, EmptySetsTimeOutAndListenHandlesReportConnections) {
  NI_HDLSET rd, wr;
  memset(&rd, 0, sizeof rd);
  memset(&wr, 0, sizeof wr);
  rd.bits[0] = 0xFF;  // bits without a count take no handle
  EXPECT_EQ(Ni2Select(&rd, &wr, 50), NIETIMEOUT);
  EXPECT_EQ(rd.hdl_count, 0);
  EXPECT_EQ(rd.bits[0], 0u);
  rd.hdl_count = -1;
  EXPECT_EQ(Ni2Select(&rd, nullptr, 0), NIEINVAL);
  EXPECT_EQ(ErrField(ERR_FLD_DETAIL), "NiISelectMaskImpl: parameter invalid (pReadSet->hdl_count < 0)");
  EXPECT_EQ(Ni2Select(nullptr, nullptr, 0), NIEINVAL);

  uint16_t port = 0;
  NITAB_ENTRY* lis = Listen(&port);
  NI_NODEADDR lo = nitest::Loopback();
  NITAB_ENTRY* c = nullptr;
  ASSERT_EQ(NiIConnect(&lo, port, 5000, &c), 0);
  memset(&rd, 0, sizeof rd);
  Add(rd, lis->hdl);
  ASSERT_EQ(Ni2Select(&rd, nullptr, 5000), 0);
  EXPECT_TRUE(IsSet(rd, lis->hdl));

  EXPECT_EQ(NiISelect(nullptr, nullptr, 20, nullptr), NIETIMEOUT);
  SI_POLLFD fd = {c->con.mSocket.socketNo, 1, 0};
  EXPECT_EQ(NiIPoll(&fd, 1, 0, nullptr), NIEINTERN);
}

}  // namespace
