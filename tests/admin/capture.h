// What a routine writes to a stream or to standard output, as text.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace captest {

inline std::string Rest(FILE* f) {
  fflush(f);
  rewind(f);
  std::string s;
  for (int c; (c = fgetc(f)) != EOF;) s += char(c);
  return s;
}

// Everything fn(stream) writes.
template <typename Fn>
std::string ToText(Fn fn) {
  FILE* f = tmpfile();
  fn(f);
  std::string s = Rest(f);
  fclose(f);
  return s;
}

// Standard output of fn (the descriptor redirected for the call); its result
// goes to *rc.
template <typename Fn>
std::string Stdout(Fn fn, int* rc = nullptr) {
  fflush(stdout);
  FILE* tmp = tmpfile();
  int saved = dup(1);
  dup2(fileno(tmp), 1);
  int r = fn();
  if (rc) *rc = r;
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string s = Rest(tmp);
  fclose(tmp);
  return s;
}

// How often `what` occurs in `text`.
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) n++;
  return n;
}

}  // namespace captest
