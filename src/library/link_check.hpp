// Link health: a background checker visits saved pages again and records, per page, whether its
// address still leads to what was kept. It never deletes or changes a page: it only writes the
// page's row of `link_health` (see store/store.cpp), which the search (is:dead, is:moved,
// is:changed), the page list and the reading view show.
//
// What one check concludes, from the same fetch as saving (target checks, redirects by hand,
// size caps: fetch::fetch_page):
//   fine         the page answers with text much like the kept text
//   moved        the first redirects are permanent (301, 308) and lead to another address
//   gone         the address answers 404 or 410
//   changed      the page answers, but its text shares little with the kept text
//                (text_similarity below CHANGED_BELOW)
//   unreachable  only after failed checks (no connection, time-out, a server error, a name
//                that no longer resolves...) on UNREACHABLE_AFTER separate days in a row; a
//                failed check less than MIN_FAILURE_GAP after the last counted one counts
//                nothing, so one bad day marks nothing. Until then the page keeps its state.
//
// Schedule: each page about every RECHECK_DAYS (jittered, so pages saved together drift apart),
// a failed one again after a day or two; the thread takes due pages one at a time at a steady
// pace of all pages per RECHECK_DAYS, so nothing comes in a burst. One fetch at a time in all,
// and so at most one per host, at background priority. Checks the user asks for ("check now")
// go first, one after the other, without the pace.
//
// Thread-safety: LinkChecker owns one thread; its public functions may be called from any
// thread. request_check / request_check_all write the request into the store (so it survives a
// stop) and wake the installed checker. Errors: a check that cannot reach the store reports on
// the console and is tried again later; nothing here throws to its callers except the store's
// errors from the request functions.
#pragma once

#include "util/thread_annotations.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fetch/fetch.hpp"

namespace bracken::library {

inline constexpr int RECHECK_DAYS = 30;
// A failed check counts towards unreachable only this long after the last counted one.
inline constexpr std::chrono::hours MIN_FAILURE_GAP{20};
inline constexpr int UNREACHABLE_AFTER = 3;
// Below this share of common word shingles the page has changed.
inline constexpr double CHANGED_BELOW = 0.3;
// Words per shingle.
inline constexpr std::size_t SHINGLE_WORDS = 3;
// The pace between scheduled checks: RECHECK_DAYS over the number of pages, within these.
inline constexpr std::chrono::seconds MIN_PACE{2};
inline constexpr std::chrono::seconds MAX_PACE{3600};

enum class Health { unchecked, fine, moved, gone, unreachable, changed };

// "fine", "moved", ...; "" for unchecked: the values of link_health.state.
std::string_view health_name(Health health);
Health health_from_name(std::string_view name);  // unknown names read as unchecked
// The states is:dead finds.
inline bool is_dead(Health h) { return h == Health::gone || h == Health::unreachable; }
inline bool is_problem(Health h) { return h != Health::unchecked && h != Health::fine; }

// How alike two texts are, from 0 (nothing in common) to 1: the Jaccard index of their sets of
// SHINGLE_WORDS-word shingles (words lower-cased, split at white space); texts too short for
// one shingle compare as sets of words. Two empty texts are alike (1).
double text_similarity(std::string_view a, std::string_view b);

// The address a page moved to for good: where the leading run of permanent redirects (301,
// 308) ends, when its normal form (fetch::clean_shown_url) differs from `page_url`. A
// temporary redirect before any permanent one means the page did not move.
std::optional<std::string> moved_to(std::string_view page_url, const std::vector<fetch::Redirect>& redirects);

// One page's row, as the pages show it.
struct PageHealth {
  Health state = Health::unchecked;
  std::string checked_at;  // UTC, empty when never checked
  std::string moved_to;    // for moved
  int failures = 0;        // failed checks counted since the last conclusive one
  std::string detail;      // why the last check failed, or what it found (plain text)
  bool requested = false;  // a check the user asked for is waiting
};
// Nullopt when the page has no row (never checked nor requested).
std::optional<PageHealth> page_health(std::int64_t page_id);

// Fetches a page for a check: fetch::fetch_page in the program, a stand-in in tests.
using CheckFetcher = std::function<fetch::FetchResult(const std::string& url, std::vector<fetch::Redirect>& redirects)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LinkCheckerOptions {
  CheckFetcher fetch;  // empty: fetch::fetch_page
  Clock clock;         // empty: the system clock
  bool start_thread = true;  // false: nothing runs until the caller calls check_* (tests)
  std::uint64_t seed = std::random_device{}();  // for the jitter
};

class LinkChecker {
 public:
  explicit LinkChecker(LinkCheckerOptions options = {});
  ~LinkChecker();  // stop()
  LinkChecker(const LinkChecker&) = delete;
  LinkChecker& operator=(const LinkChecker&) = delete;

  // Checks the page now, on the calling thread, and records what it found; the state recorded
  // (unchanged when the fetch was cancelled by a stop or the page is gone from the store).
  Health check_page(std::int64_t page_id);
  // Checks the first page the user asked for; false when none waits.
  bool check_requested();
  // Checks the page most overdue at the clock's time; false when none is due.
  bool check_due();

  // New requests may be in the store.
  void wake();
  // Waits until no requested check is waiting or in hand (tests).
  void wait_idle();
  // Ends the thread between checks (the program cancels a fetch in flight first); idempotent.
  void stop();

 private:
  void run();
  std::chrono::system_clock::time_point now() const;
  // The time between two scheduled checks for the number of saved pages, jittered.
  std::chrono::seconds pace();
  double jitter(double spread);

  CheckFetcher fetch_;
  Clock clock_;
  const bool threaded_;  // whether thread_ runs (set before it starts, never changed)
  util::Mutex mutex_;
  util::CondVar changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool woken_ GUARDED_BY(mutex_) = false;
  bool busy_ GUARDED_BY(mutex_) = false;  // a requested check in hand, or requests not looked at yet
  util::Mutex random_mutex_;
  std::mt19937_64 random_ GUARDED_BY(random_mutex_);
  std::thread thread_;
};

// The program's checker, started with fetch::fetch_page and the system clock.
std::unique_ptr<LinkChecker> start_link_checker();
// Makes `checker` the one the request functions wake; nullptr uninstalls.
void install_link_checker(LinkChecker* checker);

// "Check now": marks the page (or every page) as asked for and wakes the checker. False when
// the page does not exist. Quick: one statement, the fetch happens in the background.
bool request_check(std::int64_t page_id);
void request_check_all();
// Waits for the installed checker to work through the requests (tests); returns at once
// without one.
void _wait_for_link_checks();

}  // namespace bracken::library
