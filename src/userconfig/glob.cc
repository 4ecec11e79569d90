#include "userconfig/glob.h"

#include <array>
#include <memory>

namespace semsearch::userconfig {

namespace {

// Bytes that are not valid UTF-8 become characters above the Unicode range, so they never
// collide with a real code point.
constexpr char32_t kInvalidByteBase = 0x110000;

// Decodes the code point at text[*pos] and advances *pos past it.
char32_t NextCodePoint(std::string_view text, size_t* pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = *pos, n = text.size();
  unsigned char b = s[i];
  int length = 0;
  char32_t c = 0;
  if (b < 0x80) {
    *pos = i + 1;
    return b;
  } else if ((b & 0xE0) == 0xC0) {
    length = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4;
    c = b & 0x07;
  }
  if (length == 0 || i + length > n) {
    *pos = i + 1;
    return kInvalidByteBase + b;
  }
  for (int k = 1; k < length; ++k) {
    unsigned char cont = s[i + k];
    if ((cont & 0xC0) != 0x80) {
      *pos = i + 1;
      return kInvalidByteBase + b;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  // Overlong forms, surrogates and values past the Unicode range are invalid too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    *pos = i + 1;
    return kInvalidByteBase + b;
  }
  *pos = i + length;
  return c;
}

// Deeper brace nesting than this is refused, which bounds the parser's recursion.
constexpr int kMaxNesting = 64;

}  // namespace

bool Glob::CharClass::Contains(char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

// Parses a pattern into a tree and builds the automaton from it, back to front: each piece is
// compiled knowing the state that follows it.
class GlobCompiler {
 public:
  explicit GlobCompiler(std::string_view pattern) {
    for (size_t pos = 0; pos < pattern.size();) chars_.push_back(NextCodePoint(pattern, &pos));
  }

  Status Build(Glob* glob) {
    glob_ = glob;
    Sequence sequence;
    // At the top level "," and "}" are ordinary characters, so this reads the whole pattern.
    if (Status s = ParseSequence(0, &sequence); !s.ok()) return s;
    glob->states_.push_back({Glob::State::kMatch});
    glob->start_ = CompileSequence(sequence, 0);
    return OkStatus();
  }

 private:
  struct Node;
  using Sequence = std::vector<Node>;
  struct Node {
    enum Kind { kChar, kAnyRun, kOne, kClass, kAlternatives } kind;
    char32_t ch = 0;
    int32_t klass = -1;
    std::vector<Sequence> alternatives;
  };

  bool AtEnd() const { return pos_ >= chars_.size(); }

  // Reads pieces until the end, or, inside braces (depth > 0), until an unescaped "," or "}".
  Status ParseSequence(int depth, Sequence* out) {
    while (!AtEnd()) {
      char32_t c = chars_[pos_];
      if (depth > 0 && (c == ',' || c == '}')) return OkStatus();
      ++pos_;
      switch (c) {
        case '*':
          // A run of stars matches what one star matches.
          if (out->empty() || out->back().kind != Node::kAnyRun) out->push_back({Node::kAnyRun});
          break;
        case '?':
          out->push_back({Node::kOne});
          break;
        case '\\':
          if (AtEnd()) return Error("unexpected end of pattern after escape");
          out->push_back({Node::kChar, chars_[pos_++]});
          break;
        case '[': {
          Node node{Node::kClass};
          if (Status s = ParseClass(&node.klass); !s.ok()) return s;
          out->push_back(std::move(node));
          break;
        }
        case '{': {
          if (depth + 1 > kMaxNesting) return Error("pattern nests braces too deeply");
          Node node{Node::kAlternatives};
          while (true) {
            Sequence alternative;
            if (Status s = ParseSequence(depth + 1, &alternative); !s.ok()) return s;
            node.alternatives.push_back(std::move(alternative));
            if (AtEnd()) return Error("unclosed '{' in pattern");
            if (chars_[pos_++] == '}') break;  // else ",": the next alternative
          }
          out->push_back(std::move(node));
          break;
        }
        default:
          out->push_back({Node::kChar, c});
      }
    }
    return OkStatus();
  }

  // After "[": reads the class up to its "]".
  Status ParseClass(int32_t* index) {
    Glob::CharClass klass;
    if (!AtEnd() && chars_[pos_] == '!') {
      klass.negated = true;
      ++pos_;
    }
    while (true) {
      if (AtEnd()) return Error("unclosed '[' in pattern");
      char32_t c = chars_[pos_++];
      if (c == ']') break;
      if (c == '\\') {
        if (AtEnd()) return Error("unclosed '[' in pattern");
        c = chars_[pos_++];
      }
      char32_t hi = c;
      // "a-z" is a range; a "-" right before the closing "]" is an ordinary character.
      if (pos_ + 1 < chars_.size() && chars_[pos_] == '-' && chars_[pos_ + 1] != ']') {
        pos_++;
        hi = chars_[pos_++];
        if (hi == '\\') {
          if (AtEnd()) return Error("unclosed '[' in pattern");
          hi = chars_[pos_++];
        }
        if (hi < c) return Error("invalid character range in pattern");
      }
      klass.ranges.emplace_back(c, hi);
    }
    if (klass.ranges.empty()) return Error("empty character class in pattern");
    glob_->classes_.push_back(std::move(klass));
    *index = static_cast<int32_t>(glob_->classes_.size() - 1);
    return OkStatus();
  }

  int32_t Add(Glob::State state) {
    glob_->states_.push_back(state);
    return static_cast<int32_t>(glob_->states_.size() - 1);
  }

  // Returns the first state of `sequence`, which continues with `next` once it has matched.
  int32_t CompileSequence(const Sequence& sequence, int32_t next) {
    for (auto it = sequence.rbegin(); it != sequence.rend(); ++it) next = CompileNode(*it, next);
    return next;
  }

  int32_t CompileNode(const Node& node, int32_t next) {
    using State = Glob::State;
    switch (node.kind) {
      case Node::kChar:
        return Add({State::kChar, node.ch, -1, next});
      case Node::kOne:
        return Add({State::kAny, 0, -1, next});
      case Node::kClass:
        return Add({State::kClass, 0, node.klass, next});
      case Node::kAnyRun: {
        // split -> (any -> split) | next
        int32_t split = Add({State::kSplit, 0, -1, -1, next});
        int32_t any = Add({State::kAny, 0, -1, split});
        glob_->states_[split].out = any;
        return split;
      }
      case Node::kAlternatives: {
        int32_t first = -1;
        for (auto it = node.alternatives.rbegin(); it != node.alternatives.rend(); ++it) {
          int32_t start = CompileSequence(*it, next);
          first = first < 0 ? start : Add({State::kSplit, 0, -1, start, first});
        }
        return first;
      }
    }
    return next;
  }

  std::vector<char32_t> chars_;
  size_t pos_ = 0;
  Glob* glob_ = nullptr;
};

Result<Glob> Glob::Compile(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  GlobCompiler compiler(pattern);
  if (Status s = compiler.Build(&glob); !s.ok()) return s.error();
  glob.BuildSmallClosures();
  return glob;
}

void Glob::BuildSmallClosures() {
  if (states_.size() > 64) return;
  closure64_.assign(states_.size(), 0);
  for (size_t s = 0; s < states_.size(); ++s) {
    uint64_t set = 0;
    int32_t stack[2 * 64 + 1];
    size_t top = 0;
    stack[top++] = static_cast<int32_t>(s);
    while (top > 0) {
      int32_t x = stack[--top];
      if ((set >> x) & 1) continue;
      set |= uint64_t{1} << x;
      if (states_[x].kind == State::kSplit) {
        stack[top++] = states_[x].out1;
        stack[top++] = states_[x].out;
      }
    }
    closure64_[s] = set;
  }
  ascii64_.assign(128, 0);
  for (char32_t c = 0; c < 128; ++c) {
    for (size_t s = 0; s < states_.size(); ++s) {
      if (Consumes(states_[s], c)) ascii64_[c] |= uint64_t{1} << s;
    }
  }
}

bool Glob::MatchSmall(std::string_view text) const {
  uint64_t current = closure64_[start_];
  for (size_t pos = 0; pos < text.size();) {
    uint64_t next = 0;
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 128) {
      ++pos;
      for (uint64_t bits = current & ascii64_[byte]; bits != 0; bits &= bits - 1) {
        next |= closure64_[states_[__builtin_ctzll(bits)].out];
      }
    } else {
      char32_t c = NextCodePoint(text, &pos);
      for (uint64_t bits = current; bits != 0; bits &= bits - 1) {
        const State& state = states_[__builtin_ctzll(bits)];
        if (Consumes(state, c)) next |= closure64_[state.out];
      }
    }
    if (next == 0) return false;
    current = next;
  }
  return current & 1;  // the match state is state 0
}

bool Glob::Consumes(const State& state, char32_t c) const {
  switch (state.kind) {
    case State::kChar: return state.ch == c;
    case State::kAny: return true;
    case State::kClass: return classes_[state.klass].Contains(c);
    default: return false;
  }
}

namespace {

// Scratch space for one match: two state sets and the stack of the epsilon closure. Small
// automata (the usual case) use the stack frame only.
class MatchScratch {
 public:
  explicit MatchScratch(size_t states) : words_((states + 63) / 64) {
    if (words_ <= kInlineWords && 2 * states + 1 <= kInlineStack) {
      current_ = inline_sets_.data();
      next_ = inline_sets_.data() + kInlineWords;
      stack_ = inline_stack_.data();
    } else {
      heap_sets_ = std::make_unique<uint64_t[]>(2 * words_);
      heap_stack_ = std::make_unique<int32_t[]>(2 * states + 1);
      current_ = heap_sets_.get();
      next_ = heap_sets_.get() + words_;
      stack_ = heap_stack_.get();
    }
    Clear(current_);
  }

  uint64_t* current() { return current_; }
  uint64_t* next() { return next_; }
  int32_t* stack() { return stack_; }
  size_t words() const { return words_; }
  void Swap() { std::swap(current_, next_); }
  void Clear(uint64_t* set) { std::fill(set, set + words_, 0); }

 private:
  static constexpr size_t kInlineWords = 4;
  static constexpr size_t kInlineStack = 2 * 64 * kInlineWords + 1;
  size_t words_;
  std::array<uint64_t, 2 * kInlineWords> inline_sets_;
  std::array<int32_t, kInlineStack> inline_stack_;
  std::unique_ptr<uint64_t[]> heap_sets_;
  std::unique_ptr<int32_t[]> heap_stack_;
  uint64_t* current_;
  uint64_t* next_;
  int32_t* stack_;
};

inline bool Has(const uint64_t* set, int32_t s) { return (set[s >> 6] >> (s & 63)) & 1; }
inline void Put(uint64_t* set, int32_t s) { set[s >> 6] |= uint64_t{1} << (s & 63); }

}  // namespace

bool Glob::Match(std::string_view text) const {
  if (!closure64_.empty()) return MatchSmall(text);
  MatchScratch scratch(states_.size());
  // Adds `s` and every state reachable from it without reading a character. Each state is
  // expanded once, so the stack never holds more than 2 * states + 1 entries.
  auto add = [&](uint64_t* set, int32_t s) {
    int32_t* stack = scratch.stack();
    size_t top = 0;
    stack[top++] = s;
    while (top > 0) {
      int32_t x = stack[--top];
      if (Has(set, x)) continue;
      Put(set, x);
      const State& state = states_[x];
      if (state.kind == State::kSplit) {
        stack[top++] = state.out1;
        stack[top++] = state.out;
      }
    }
  };

  add(scratch.current(), start_);
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = NextCodePoint(text, &pos);
    uint64_t* current = scratch.current();
    uint64_t* next = scratch.next();
    scratch.Clear(next);
    bool any = false;
    for (size_t w = 0; w < scratch.words(); ++w) {
      for (uint64_t bits = current[w]; bits != 0; bits &= bits - 1) {
        int32_t s = static_cast<int32_t>(w * 64 + __builtin_ctzll(bits));
        const State& state = states_[s];
        if (Consumes(state, c)) {
          add(next, state.out);
          any = true;
        }
      }
    }
    if (!any) return false;
    scratch.Swap();
  }
  // The match state is always state 0.
  return Has(scratch.current(), 0);
}

}  // namespace semsearch::userconfig
