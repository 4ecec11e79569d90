// Glob patterns over paths, compiled once and matched against whole strings.
//
// The language has no separator characters, so "/" is an ordinary character:
//   *       any run of characters, "/" included, also the empty run ("**" is the same)
//   ?       exactly one character, "/" included
//   [abc]   one character of the class; ranges as in [a-z]; [!abc] one character outside it
//   {a,b}   any one of the alternatives; each alternative is itself a pattern (nesting allowed)
//   \x      the character x literally
// Every other character matches itself. Characters are Unicode code points of UTF-8 text; a byte
// that is not valid UTF-8 is a character of its own.
//
// A compiled Glob is immutable and safe to share between threads. Matching runs a small
// automaton over the text in time linear in its length, so no pattern can make it slow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace semsearch::userconfig {

class Glob {
 public:
  // Fails on an unclosed "[" or "{", an empty class, a reversed range, or a trailing "\".
  static Result<Glob> Compile(std::string_view pattern);

  // True when the whole of `text` matches.
  bool Match(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct State {
    enum Kind : uint8_t { kChar, kAny, kClass, kSplit, kMatch };
    Kind kind = kMatch;
    char32_t ch = 0;     // kChar
    int32_t klass = -1;  // kClass: index into classes_
    int32_t out = -1;    // next state (kChar, kAny, kClass) or first branch (kSplit)
    int32_t out1 = -1;   // second branch (kSplit)
  };
  struct CharClass {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
    bool Contains(char32_t c) const;
  };
  friend class GlobCompiler;

  Glob() = default;
  bool Consumes(const State& state, char32_t c) const;
  // Fast path for automata of at most 64 states: state sets are one word, and closure64_[s] is
  // the set reachable from s without reading a character.
  void BuildSmallClosures();
  bool MatchSmall(std::string_view text) const;

  std::string pattern_;
  std::vector<State> states_;
  std::vector<CharClass> classes_;
  std::vector<uint64_t> closure64_;  // empty when the automaton is larger
  std::vector<uint64_t> ascii64_;    // small automata: [c] = the states that read ASCII c
  int32_t start_ = 0;
};

}  // namespace semsearch::userconfig
