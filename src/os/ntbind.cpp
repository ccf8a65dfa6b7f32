// Run-time binding of OS functions. Each slot of NTBoundFunctions starts at a
// stub; the stub's first call loads the library and looks the function up,
// and on success puts it into the slot and calls it. A failed binding is
// never tried again: the stub then answers with the function's failure value.
#include "os/ntbind.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstring>

#include "os/dl.h"
#include "os/ntaddr.h"
#include "os/osint.h"

namespace {

const char16_t kLibc[] = u"libc.so.6";

// Binds `function` of `library` into `slot` when `flag` is still set.
template <typename Fn>
void bindOnce(int* flag, const char* function, const char16_t* library, Fn* slot) {
  if (!*flag) return;
  *flag = 0;
  void* addr = reinterpret_cast<void*>(*slot);
  if (NTBindFunction(function, library, &addr)) *slot = reinterpret_cast<Fn>(addr);
}

int gTryGetaddrinfo = 1, gTryFreeaddrinfo = 1, gTryGetnameinfo = 1, gTryGaiStrerror = 1;
int gTrySetaffinity = 1, gTryGetaffinity = 1, gTryMallinfo2 = 1;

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
  if (!gTryGetaddrinfo) return;
  gTryGetaddrinfo = gTryFreeaddrinfo = 0;
  void* gai = nullptr;
  void* fai = nullptr;
  if (NTBindFunction("getaddrinfo", kLibc, &gai) && NTBindFunction("freeaddrinfo", kLibc, &fai)) {
    gLibcGetaddrinfo = reinterpret_cast<NTGetaddrinfoFn>(gai);
    gLibcFreeaddrinfo = reinterpret_cast<NTFreeaddrinfoFn>(fai);
    NTBoundFunctions.getaddrinfo = libcGetaddrinfo;
    NTBoundFunctions.freeaddrinfo = libcFreeaddrinfo;
  } else {
    NTBoundFunctions.getaddrinfo = NTAddrInfoBuiltin()->getaddrinfo;
    NTBoundFunctions.freeaddrinfo = NTAddrInfoBuiltin()->freeaddrinfo;
  }
}

int stubGetaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                    struct addrinfo** res) {
  bindAddrInfoPair();
  return NTBoundFunctions.getaddrinfo(node, service, hints, res);
}

void stubFreeaddrinfo(struct addrinfo* res) {
  bindAddrInfoPair();
  NTBoundFunctions.freeaddrinfo(res);
}

int stubGetnameinfo(const struct sockaddr* addr, socklen_t addrlen, char* host, socklen_t hostlen,
                    char* serv, socklen_t servlen, int flags) {
  if (gTryGetnameinfo) {
    gTryGetnameinfo = 0;
    void* fn = nullptr;
    if (NTBindFunction("getnameinfo", kLibc, &fn)) {
      gLibcGetnameinfo = reinterpret_cast<NTGetnameinfoFn>(fn);
      NTBoundFunctions.getnameinfo = libcGetnameinfo;
    } else {
      NTBoundFunctions.getnameinfo = NTAddrInfoBuiltin()->getnameinfo;
    }
  }
  return NTBoundFunctions.getnameinfo(addr, addrlen, host, hostlen, serv, servlen, flags);
}

const char* stubGaiStrerror(int code) {
  if (gTryGaiStrerror) {
    gTryGaiStrerror = 0;
    void* fn = nullptr;
    if (NTBindFunction("gai_strerror", kLibc, &fn)) {
      gLibcGaiStrerror = reinterpret_cast<NTGaiStrerrorFn>(fn);
      NTBoundFunctions.gai_strerror = libcGaiStrerror;
    } else {
      NTBoundFunctions.gai_strerror = NTAddrInfoBuiltin()->gai_strerror;
    }
  }
  return NTBoundFunctions.gai_strerror(code);
}

int stubSetaffinity(pid_t pid, size_t size, const cpu_set_t* mask) {
  if (!gTrySetaffinity) {
    errno = ENOSYS;
    return -1;
  }
  bindOnce(&gTrySetaffinity, "sched_setaffinity", kLibc, &NTBoundFunctions.sched_setaffinity);
  return NTBoundFunctions.sched_setaffinity(pid, size, mask);
}

int stubGetaffinity(pid_t pid, size_t size, cpu_set_t* mask) {
  if (!gTryGetaffinity) {
    errno = ENOSYS;
    return -1;
  }
  bindOnce(&gTryGetaffinity, "sched_getaffinity", kLibc, &NTBoundFunctions.sched_getaffinity);
  return NTBoundFunctions.sched_getaffinity(pid, size, mask);
}

struct mallinfo2 stubMallinfo2(void) {
  if (!gTryMallinfo2) {
    struct mallinfo2 none;
    memset(&none, 0, sizeof none);
    return none;
  }
  bindOnce(&gTryMallinfo2, "mallinfo2", kLibc, &NTBoundFunctions.mallinfo2);
  return NTBoundFunctions.mallinfo2();
}

}  // namespace

NTBoundFunctionTable NTBoundFunctions = {
    stubGetaddrinfo, stubFreeaddrinfo, stubGetnameinfo, stubGaiStrerror,
    stubSetaffinity, stubGetaffinity,  stubMallinfo2,
};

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
