// Run-time binding of OS functions. Each slot of NTBoundFunctions starts at a
// stub; the stub's first call loads the library and looks the function up,
// and on success puts it into the slot and calls it. A failed binding is
// never tried again: the stub then answers with the function's failure value.
//
// Binding runs once per slot, under one mutex: a thread that calls a stub
// while another binds it waits for that binding and then calls what the slot
// holds. A stub never calls through its own slot while the slot still holds
// the stub, so a slot left unbound answers with the failure value.
#include "os/ntbind.h"

#include <dlfcn.h>
#include <errno.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "os/dl.h"
#include "os/ntaddr.h"
#include "os/osint.h"

namespace {

const char16_t kLibc[] = u"libc.so.6";

std::mutex gBindMu;

// The slots are read by callers without a lock: a slot changes by one store.
template <typename Fn>
Fn slotOf(Fn* slot) {
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
template <typename Fn>
void setSlot(Fn* slot, Fn fn) {
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
}

// Runs `bind` when `tried` is still clear, once for the process; a caller
// that comes while another binds waits until the binding is done.
template <typename Bind>
void bindOnce(std::atomic<bool>* tried, Bind bind) {
  if (tried->load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gBindMu);
  if (tried->load(std::memory_order_relaxed)) return;
  bind();
  tried->store(true, std::memory_order_release);
}

// Binds `function` of `library` into `slot` once; the slot keeps what it
// holds when the binding fails.
template <typename Fn>
void bindSlot(std::atomic<bool>* tried, const char* function, const char16_t* library, Fn* slot) {
  bindOnce(tried, [&] {
    void* addr = nullptr;
    if (NTBindFunction(function, library, &addr)) setSlot(slot, reinterpret_cast<Fn>(addr));
  });
}

std::atomic<bool> gTriedAddrInfo{false}, gTriedGetnameinfo{false}, gTriedGaiStrerror{false};
std::atomic<bool> gTriedSetaffinity{false}, gTriedGetaffinity{false}, gTriedMallinfo2{false};

int stubGetaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                    struct addrinfo** res);
void stubFreeaddrinfo(struct addrinfo* res);
int stubGetnameinfo(const struct sockaddr* addr, socklen_t addrlen, char* host, socklen_t hostlen,
                    char* serv, socklen_t servlen, int flags);
const char* stubGaiStrerror(int code);
int stubSetaffinity(pid_t pid, size_t size, const cpu_set_t* mask);
int stubGetaffinity(pid_t pid, size_t size, cpu_set_t* mask);
struct mallinfo2 stubMallinfo2(void);

// --- address information ------------------------------------------------------
// The C library's functions are called through wrappers that give the system's
// result codes and take its getnameinfo flags. When the C library cannot be
// bound the slot takes the built-in form. getaddrinfo and freeaddrinfo bind as
// a pair, so that an answer is always released by its own implementation.

NTGetaddrinfoFn gLibcGetaddrinfo;
NTFreeaddrinfoFn gLibcFreeaddrinfo;
NTGetnameinfoFn gLibcGetnameinfo;
NTGaiStrerrorFn gLibcGaiStrerror;

int libcGetaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                    struct addrinfo** res) {
  return NTAddrCodeOfGai(gLibcGetaddrinfo(node, service, hints, res));
}

void libcFreeaddrinfo(struct addrinfo* res) {
  if (res) gLibcFreeaddrinfo(res);
}

int libcGetnameinfo(const struct sockaddr* addr, socklen_t addrlen, char* host, socklen_t hostlen,
                    char* serv, socklen_t servlen, int flags) {
  return NTAddrCodeOfGai(gLibcGetnameinfo(addr, addrlen, host, hostlen, serv, servlen, NTAddrGaiFlags(flags)));
}

const char* libcGaiStrerror(int code) {
  static const int kGai[] = {EAI_BADFLAGS, EAI_NONAME, EAI_AGAIN,   EAI_FAIL,
                             EAI_FAMILY,   EAI_SOCKTYPE, EAI_SERVICE, EAI_MEMORY};
  if (code == 0) return NTAddrInfoBuiltin()->gai_strerror(0);
  for (int gai : kGai)
    if (NTAddrCodeOfGai(gai) == code) return gLibcGaiStrerror(gai);
  return NTAddrInfoBuiltin()->gai_strerror(code);
}

void bindAddrInfoPair() {
  bindOnce(&gTriedAddrInfo, [] {
    void* gai = nullptr;
    void* fai = nullptr;
    if (NTBindFunction("getaddrinfo", kLibc, &gai) && NTBindFunction("freeaddrinfo", kLibc, &fai)) {
      gLibcGetaddrinfo = reinterpret_cast<NTGetaddrinfoFn>(gai);
      gLibcFreeaddrinfo = reinterpret_cast<NTFreeaddrinfoFn>(fai);
      setSlot(&NTBoundFunctions.freeaddrinfo, libcFreeaddrinfo);
      setSlot(&NTBoundFunctions.getaddrinfo, libcGetaddrinfo);
    } else {
      setSlot(&NTBoundFunctions.freeaddrinfo, NTAddrInfoBuiltin()->freeaddrinfo);
      setSlot(&NTBoundFunctions.getaddrinfo, NTAddrInfoBuiltin()->getaddrinfo);
    }
  });
}

// The address-information slots always leave their stubs: to the C library
// or to the built-in form. Should a slot still hold the stub (a test put it
// back), the built-in form answers.
int stubGetaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                    struct addrinfo** res) {
  bindAddrInfoPair();
  NTGetaddrinfoFn fn = slotOf(&NTBoundFunctions.getaddrinfo);
  return (fn == stubGetaddrinfo ? NTAddrInfoBuiltin()->getaddrinfo : fn)(node, service, hints, res);
}

void stubFreeaddrinfo(struct addrinfo* res) {
  bindAddrInfoPair();
  NTFreeaddrinfoFn fn = slotOf(&NTBoundFunctions.freeaddrinfo);
  (fn == stubFreeaddrinfo ? NTAddrInfoBuiltin()->freeaddrinfo : fn)(res);
}

int stubGetnameinfo(const struct sockaddr* addr, socklen_t addrlen, char* host, socklen_t hostlen,
                    char* serv, socklen_t servlen, int flags) {
  bindOnce(&gTriedGetnameinfo, [] {
    void* fn = nullptr;
    if (NTBindFunction("getnameinfo", kLibc, &fn)) {
      gLibcGetnameinfo = reinterpret_cast<NTGetnameinfoFn>(fn);
      setSlot(&NTBoundFunctions.getnameinfo, libcGetnameinfo);
    } else {
      setSlot(&NTBoundFunctions.getnameinfo, NTAddrInfoBuiltin()->getnameinfo);
    }
  });
  NTGetnameinfoFn fn = slotOf(&NTBoundFunctions.getnameinfo);
  return (fn == stubGetnameinfo ? NTAddrInfoBuiltin()->getnameinfo : fn)(addr, addrlen, host, hostlen, serv,
                                                                          servlen, flags);
}

const char* stubGaiStrerror(int code) {
  bindOnce(&gTriedGaiStrerror, [] {
    void* fn = nullptr;
    if (NTBindFunction("gai_strerror", kLibc, &fn)) {
      gLibcGaiStrerror = reinterpret_cast<NTGaiStrerrorFn>(fn);
      setSlot(&NTBoundFunctions.gai_strerror, libcGaiStrerror);
    } else {
      setSlot(&NTBoundFunctions.gai_strerror, NTAddrInfoBuiltin()->gai_strerror);
    }
  });
  NTGaiStrerrorFn fn = slotOf(&NTBoundFunctions.gai_strerror);
  return (fn == stubGaiStrerror ? NTAddrInfoBuiltin()->gai_strerror : fn)(code);
}

int stubSetaffinity(pid_t pid, size_t size, const cpu_set_t* mask) {
  bindSlot(&gTriedSetaffinity, "sched_setaffinity", kLibc, &NTBoundFunctions.sched_setaffinity);
  auto fn = slotOf(&NTBoundFunctions.sched_setaffinity);
  if (fn == stubSetaffinity) {
    errno = ENOSYS;
    return -1;
  }
  return fn(pid, size, mask);
}

int stubGetaffinity(pid_t pid, size_t size, cpu_set_t* mask) {
  bindSlot(&gTriedGetaffinity, "sched_getaffinity", kLibc, &NTBoundFunctions.sched_getaffinity);
  auto fn = slotOf(&NTBoundFunctions.sched_getaffinity);
  if (fn == stubGetaffinity) {
    errno = ENOSYS;
    return -1;
  }
  return fn(pid, size, mask);
}

struct mallinfo2 stubMallinfo2(void) {
  bindSlot(&gTriedMallinfo2, "mallinfo2", kLibc, &NTBoundFunctions.mallinfo2);
  auto fn = slotOf(&NTBoundFunctions.mallinfo2);
  if (fn == stubMallinfo2) {
    struct mallinfo2 none;
    memset(&none, 0, sizeof none);
    return none;
  }
  return fn();
}

}  // namespace

NTBoundFunctionTable NTBoundFunctions = {
    stubGetaddrinfo, stubFreeaddrinfo, stubGetnameinfo, stubGaiStrerror,
    stubSetaffinity, stubGetaffinity,  stubMallinfo2,
};

void NTBindTestReset(void) {
  std::lock_guard<std::mutex> lock(gBindMu);
  for (std::atomic<bool>* t : {&gTriedAddrInfo, &gTriedGetnameinfo, &gTriedGaiStrerror, &gTriedSetaffinity,
                               &gTriedGetaffinity, &gTriedMallinfo2})
    t->store(false);
  NTBoundFunctions = NTBoundFunctionTable{stubGetaddrinfo, stubFreeaddrinfo, stubGetnameinfo, stubGaiStrerror,
                                          stubSetaffinity, stubGetaffinity,  stubMallinfo2};
}

int NTBindFunction(const char* function, const ORV_UTF16* library, void** slot) {
  char file[512];
  if (!function || !slot || DlPlatformName(library, file, sizeof file) != 0) return 0;
  const OsSysCalls* sys = OsSys();
  // The library stays loaded for the life of the process once bound.
  void* lib = sys->dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 0;
  void* addr = sys->dlsym(lib, function);
  if (!addr) {
    sys->dlclose(lib);
    return 0;
  }
  *slot = addr;
  return 1;
}
