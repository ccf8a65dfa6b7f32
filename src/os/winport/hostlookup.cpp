// Host-name lookups with a time limit (the short name of a host by its first
// address, and the host entry of a name with the caller's limit). The caller
// hands the name to a thread of its own through an exchange record and waits
// for it at most the limit (4000 ms for the short name); a thread
// that outlives the wait is abandoned and finishes alone. Every call has its
// own exchange on the heap with two references (caller and thread): whichever
// side finishes last frees it, so a late answer can only land in the exchange
// of the call that asked for it.
#include "os/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "text/text.h"

struct NTHostLookupExchange {
  char name[64];               // 8-bit host name, last byte always 0
  unsigned char addr[4];       // first IPv4 address found
  bool found = false;          // addr holds an answer
  bool done = false;           // the thread has stored its answer
  std::mutex mtx;
  std::condition_variable cv;
  std::atomic<int> refs{2};    // caller and thread
  struct hostent* entry = nullptr;  // answer of a lookup by name (owned here until taken)
};

namespace {

int real_resolve(const char* name, unsigned char addr[4]) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
  const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  memcpy(addr, &sin->sin_addr, 4);
  freeaddrinfo(res);
  return 0;
}

int real_reverse(const unsigned char addr[4], char* name, size_t size) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  memcpy(&sin.sin_addr, addr, 4);
  return getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof(sin), name,
                     static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD) == 0
             ? 0
             : -1;
}

const NTHostLookupHooks kRealHooks = {real_resolve, real_reverse, NTHostLookupWaitReal};
std::atomic<const NTHostLookupHooks*> g_hooks{&kRealHooks};
NTHostLookupHooks g_test_hooks;

void release(NTHostLookupExchange* ex) {
  if (ex->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    NTHostentFree(ex->entry);  // a late answer nobody took
    delete ex;
  }
}

struct ThreadArg {
  NTHostLookupExchange* ex;
  int (*resolve)(const char*, unsigned char*);
};

void* lookup_thread(void* p) {
  ThreadArg arg = *static_cast<ThreadArg*>(p);
  delete static_cast<ThreadArg*>(p);
  NTHostLookupExchange* ex = arg.ex;
  unsigned char addr[4];
  bool found = arg.resolve(ex->name, addr) == 0;
  {
    std::lock_guard<std::mutex> lock(ex->mtx);
    if (found) memcpy(ex->addr, addr, 4);
    ex->found = found;
    ex->done = true;
  }
  ex->cv.notify_all();
  release(ex);
  return nullptr;
}

// 16-bit text to 8-bit (each unit by itself) into size bytes with the
// terminator; false when it does not fit whole (a name cut to fit could name
// another host, so it is not asked). errno stays as it was.
bool to_8bit(char* dst, size_t size, const ORV_UTF16* src) {
  int saved = errno;
  bool fits = Utf16ToUtf8N(dst, size, src, U16_CONV_FAIL) != 0;
  errno = saved;
  return fits;
}

}  // namespace

int NTHostLookupWaitReal(NTHostLookupExchange* ex, unsigned timeout_ms) {
  std::unique_lock<std::mutex> lock(ex->mtx);
  return ex->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [ex] { return ex->done; }) ? 1 : 0;
}

NTHostLookupHooks NTHostLookupSetHooks(const NTHostLookupHooks* hooks) {
  NTHostLookupHooks old = *g_hooks.load();
  if (hooks) {
    g_test_hooks = *hooks;
    g_hooks.store(&g_test_hooks);
  } else {
    g_hooks.store(&kRealHooks);
  }
  return old;
}

int NTGetHostByAddrTimeout(ORV_UTF16* dst, const ORV_UTF16* name) {
  if (!dst || !name) return 0;
  // Hooks are read once: a thread started now keeps the resolver it was given.
  const NTHostLookupHooks hooks = *g_hooks.load();
  NTHostLookupExchange* ex = new (std::nothrow) NTHostLookupExchange;
  if (!ex) return 0;
  if (!to_8bit(ex->name, sizeof(ex->name), name)) {
    delete ex;
    return 0;
  }
  ThreadArg* arg = new (std::nothrow) ThreadArg{ex, hooks.resolve};
  pthread_attr_t attr;
  pthread_t tid;
  bool started = false;
  if (arg && pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = pthread_create(&tid, &attr, lookup_thread, arg) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete arg;
    delete ex;
    return 0;
  }
  if (!hooks.wait(ex, NT_HOSTLOOKUP_WAIT_MS)) {
    release(ex);  // abandoned: the thread frees the exchange when it ends
    return 0;
  }
  bool found;
  unsigned char addr[4];
  {
    std::lock_guard<std::mutex> lock(ex->mtx);
    found = ex->found;
    memcpy(addr, ex->addr, 4);
  }
  release(ex);
  if (!found) return 0;
  char host[NI_MAXHOST];
  if (hooks.reverse(addr, host, sizeof(host)) != 0) return 0;
  size_t i = 0;
  for (; host[i] && host[i] != '.' && i + 1 < NT_HOSTNAME_UNITS; i++)
    dst[i] = static_cast<unsigned char>(host[i]);
  dst[i] = 0;
  return 1;
}

// --- host entries by name ------------------------------------------------------------------

namespace {

struct hostent* real_entry_lookup(const char* name) {
  std::vector<char> buf(2048);
  for (;;) {
    struct hostent he {};
    struct hostent* found = nullptr;
    int herr = 0;
    int rc = gethostbyname_r(name, &he, buf.data(), buf.size(), &found, &herr);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 && found ? NTHostentCopy(found) : nullptr;
  }
}

std::atomic<NTHostEntryLookupFn> g_entry_lookup{real_entry_lookup};

struct EntryArg {
  NTHostLookupExchange* ex;
  NTHostEntryLookupFn lookup;
};

// The lookup thread of a lookup by name: stores the copy (or null) in its
// exchange.
void* entry_thread(void* p) {
  EntryArg arg = *static_cast<EntryArg*>(p);
  delete static_cast<EntryArg*>(p);
  struct hostent* entry = arg.lookup(arg.ex->name);
  {
    std::lock_guard<std::mutex> lock(arg.ex->mtx);
    arg.ex->entry = entry;
    arg.ex->found = entry != nullptr;
    arg.ex->done = true;
  }
  arg.ex->cv.notify_all();
  release(arg.ex);
  return nullptr;
}

char* copy_text(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char* d = static_cast<char*>(malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

}  // namespace

NTHostEntryLookupFn NTHostLookupSetEntryLookup(NTHostEntryLookupFn fn) {
  return g_entry_lookup.exchange(fn ? fn : real_entry_lookup);
}

void NTHostentFree(struct hostent* copy) {
  if (!copy) return;
  free(copy->h_name);
  for (char** a = copy->h_aliases; a && *a; ++a) free(*a);
  free(copy->h_aliases);
  for (char** a = copy->h_addr_list; a && *a; ++a) free(*a);
  free(copy->h_addr_list);
  free(copy);
}

struct hostent* NTHostentCopy(const struct hostent* he) {
  if (!he) return nullptr;
  struct hostent* c = static_cast<struct hostent*>(calloc(1, sizeof(struct hostent)));
  if (!c) return nullptr;
  c->h_addrtype = he->h_addrtype;
  c->h_length = he->h_length;
  size_t aliases = 0, addrs = 0;
  while (he->h_aliases && he->h_aliases[aliases]) ++aliases;
  while (he->h_addr_list && he->h_addr_list[addrs]) ++addrs;
  c->h_aliases = static_cast<char**>(calloc(aliases + 1, sizeof(char*)));
  c->h_addr_list = static_cast<char**>(calloc(addrs + 1, sizeof(char*)));
  bool ok = c->h_aliases && c->h_addr_list && (!he->h_name || (c->h_name = copy_text(he->h_name)));
  for (size_t i = 0; ok && i < aliases; ++i) ok = (c->h_aliases[i] = copy_text(he->h_aliases[i])) != nullptr;
  size_t block = he->h_length > 8 ? static_cast<size_t>(he->h_length) : 8;
  for (size_t i = 0; ok && i < addrs; ++i) {
    c->h_addr_list[i] = static_cast<char*>(calloc(1, block));
    ok = c->h_addr_list[i] != nullptr;
    if (ok && he->h_length > 0) memcpy(c->h_addr_list[i], he->h_addr_list[i], static_cast<size_t>(he->h_length));
  }
  if (!ok) {
    NTHostentFree(c);
    return nullptr;
  }
  return c;
}

struct hostent* NTGetHostByNameTimeout(const ORV_UTF16* name, unsigned timeout_ms) {
  if (!name) return nullptr;
  const NTHostLookupHooks hooks = *g_hooks.load();
  NTHostLookupExchange* ex = new (std::nothrow) NTHostLookupExchange;
  if (!ex) return nullptr;
  if (!to_8bit(ex->name, sizeof(ex->name), name)) {
    delete ex;
    return nullptr;
  }
  EntryArg* arg = new (std::nothrow) EntryArg{ex, g_entry_lookup.load()};
  pthread_attr_t attr;
  pthread_t tid;
  bool started = false;
  if (arg && pthread_attr_init(&attr) == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = pthread_create(&tid, &attr, entry_thread, arg) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete arg;
    delete ex;
    return nullptr;
  }
  if (!hooks.wait(ex, timeout_ms)) {
    release(ex);  // abandoned: the thread frees the exchange and its answer
    return nullptr;
  }
  struct hostent* entry;
  {
    std::lock_guard<std::mutex> lock(ex->mtx);
    entry = ex->entry;
    ex->entry = nullptr;
  }
  release(ex);
  return entry;
}
