// Threads the resource layer may start beside its callers' own, counted for the whole process:
// compressing blocks side by side and preparing the next segment ahead use them while any are
// free and otherwise do the work on the calling thread, so peers that ask many links for large
// responses at once cannot make us start a thread per request.
#pragma once

#include <algorithm>
#include <semaphore>
#include <thread>

namespace rns::detail {

class ThreadBudget {
 public:
  // One thread's worth, if free; hand it back with give() when that thread ends.
  static bool take() { return tokens().try_acquire(); }
  static void give() { tokens().release(); }

  // Holds one thread's worth for a scope (moved into the thread that uses it).
  class Token {
   public:
    Token() = default;
    static Token take() { return Token(ThreadBudget::take()); }
    Token(Token&& other) noexcept : held_(other.held_) { other.held_ = false; }
    Token& operator=(Token&&) = delete;
    Token(const Token&) = delete;
    ~Token() {
      if (held_) ThreadBudget::give();
    }
    explicit operator bool() const { return held_; }

   private:
    explicit Token(bool held) : held_(held) {}
    bool held_ = false;
  };

 private:
  static constexpr std::ptrdiff_t kMax = 16;
  static std::counting_semaphore<kMax>& tokens() {
    static std::counting_semaphore<kMax> budget(
        std::clamp<std::ptrdiff_t>(2 * static_cast<std::ptrdiff_t>(std::thread::hardware_concurrency()), 4, kMax));
    return budget;
  }
};

}  // namespace rns::detail
