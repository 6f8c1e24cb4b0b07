#include "library/link_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <functional>
#include <tuple>
#include <utility>

#include "fetch/errors.hpp"
#include "fetch/url.hpp"
#include "store/store.hpp"
#include "util/console.hpp"
#include "util/links.hpp"
#include "util/priority.hpp"
#include "util/unicode.hpp"

namespace bracken::library {

namespace {

using SystemTime = std::chrono::system_clock::time_point;
constexpr std::chrono::hours DAY{24};

// Times in link_health are UTC in the stored layout, so they compare as text with each other
// and with SQLite's own strftime('now').
std::string utc_text(SystemTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  return out;
}

std::optional<SystemTime> parse_utc(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Sorted, distinct hashes of the text's shingles (or of its words, when it is too short for one).
std::vector<std::size_t> shingles(std::string_view text, bool words_only) {
  const std::vector<std::string> words = util::unicode_split(util::unicode_lower(text));
  std::vector<std::size_t> out;
  const std::hash<std::string> hash;
  if (words_only || words.size() < SHINGLE_WORDS) {
    for (const auto& w : words) out.push_back(hash(w));
  } else {
    out.reserve(words.size() - SHINGLE_WORDS + 1);
    std::string joined;
    for (std::size_t i = 0; i + SHINGLE_WORDS <= words.size(); ++i) {
      joined.clear();
      for (std::size_t k = 0; k < SHINGLE_WORDS; ++k) (joined += words[i + k]) += ' ';
      out.push_back(hash(joined));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::size_t word_count(std::string_view text) { return util::unicode_split(text).size(); }

util::Mutex installed_lock;
LinkChecker* installed GUARDED_BY(installed_lock) = nullptr;

}  // namespace

std::string_view health_name(Health health) {
  switch (health) {
    case Health::fine: return "fine";
    case Health::moved: return "moved";
    case Health::gone: return "gone";
    case Health::unreachable: return "unreachable";
    case Health::changed: return "changed";
    case Health::unchecked: break;
  }
  return "";
}

Health health_from_name(std::string_view name) {
  for (const Health h : {Health::fine, Health::moved, Health::gone, Health::unreachable, Health::changed})
    if (health_name(h) == name) return h;
  return Health::unchecked;
}

double text_similarity(std::string_view a, std::string_view b) {
  // Shingles see order as well as words: a page rewritten with the same vocabulary scores low.
  // A text of one or two words has no shingle, so such texts compare by their words.
  const bool words_only = std::min(word_count(a), word_count(b)) < SHINGLE_WORDS;
  const auto sa = shingles(a, words_only), sb = shingles(b, words_only);
  if (sa.empty() && sb.empty()) return 1.0;
  std::size_t common = 0;
  for (std::size_t i = 0, j = 0; i < sa.size() && j < sb.size();) {
    if (sa[i] == sb[j]) {
      ++common, ++i, ++j;
    } else if (sa[i] < sb[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return static_cast<double>(common) / static_cast<double>(sa.size() + sb.size() - common);
}

std::optional<std::string> moved_to(std::string_view page_url, const std::vector<fetch::Redirect>& redirects) {
  std::string last;
  for (const auto& r : redirects) {
    if (r.status != 301 && r.status != 308) break;
    last = r.to;
  }
  if (last.empty()) return std::nullopt;
  const auto normal = [](std::string_view url) {
    try {
      return fetch::clean_shown_url(url);
    } catch (const fetch::TargetCheckError&) {
      return std::string(url);
    }
  };
  std::string target = normal(last);
  // http to https, or a trailing slash added: the same address in its normal form.
  if (target == normal(page_url)) return std::nullopt;
  return target;
}

std::optional<PageHealth> page_health(std::int64_t page_id) {
  auto conn = store::get_db();
  const auto row = conn->query_one<std::string, std::string, std::string, std::int64_t, std::string, std::int64_t>(
      "SELECT state, checked_at, moved_to, failures, detail, requested FROM link_health WHERE page_id = ?", page_id);
  if (!row) return std::nullopt;
  const auto& [state, checked_at, moved, failures, detail, requested] = *row;
  return PageHealth{health_from_name(state), checked_at, moved, static_cast<int>(failures), detail, requested != 0};
}

LinkChecker::LinkChecker(LinkCheckerOptions options)
    : fetch_(std::move(options.fetch)),
      clock_(std::move(options.clock)),
      threaded_(options.start_thread),
      random_(options.seed) {
  if (!fetch_) {
    fetch_ = [](const std::string& url, std::vector<fetch::Redirect>& redirects) {
      return fetch::fetch_page(url, redirects);
    };
  }
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (threaded_) thread_ = std::thread([this] { run(); });
}

LinkChecker::~LinkChecker() { stop(); }

SystemTime LinkChecker::now() const { return clock_(); }

double LinkChecker::jitter(double spread) {
  util::MutexLock lock(random_mutex_);
  return std::uniform_real_distribution<double>(1.0 - spread, 1.0 + spread)(random_);
}

std::chrono::seconds LinkChecker::pace() {
  std::int64_t pages = 1;
  {
    auto conn = store::get_db();
    pages = std::max<std::int64_t>(1, conn->query_one<std::int64_t>("SELECT count(*) FROM pages").value_or(1));
  }
  const auto steady = std::chrono::duration_cast<std::chrono::seconds>(DAY * RECHECK_DAYS) / pages;
  const auto bounded = std::clamp<std::chrono::seconds>(steady, MIN_PACE, MAX_PACE);
  return std::chrono::seconds(static_cast<std::int64_t>(static_cast<double>(bounded.count()) * jitter(0.5)));
}

Health LinkChecker::check_page(std::int64_t page_id) {
  std::string url, kept;
  Health before = Health::unchecked;
  {
    auto conn = store::get_db();
    const auto row = conn->query_one<std::string, std::string, std::string>(
        "SELECT p.url, ifnull(p.body, ''), ifnull(h.state, '') FROM pages p LEFT JOIN link_health h ON h.page_id = p.id "
        "WHERE p.id = ?",
        page_id);
    if (!row) return Health::unchecked;
    url = std::get<0>(*row);
    kept = std::get<1>(*row);
    before = health_from_name(std::get<2>(*row));
  }
  const SystemTime at = now();

  if (!util::is_http_url(url)) {
    // A page saved by hand under another kind of address: nothing to visit. Its request is
    // answered and it is not due again for a while.
    auto conn = store::get_db();
    conn->run("UPDATE link_health SET requested = 0, due_at = ? WHERE page_id = ?", utc_text(at + DAY * RECHECK_DAYS),
              page_id);
    conn->commit();
    return before;
  }

  enum class Outcome { answered, gone, failed };
  Outcome outcome = Outcome::answered;
  std::string detail;
  std::vector<fetch::Redirect> redirects;
  std::optional<fetch::FetchResult> page;
  try {
    page = fetch_(url, redirects);  // no connection is held while fetching
  } catch (const fetch::FetchError& e) {
    // The program is stopping: this says nothing about the site, and a request stays asked.
    if (e.kind() == fetch::FetchError::Kind::cancelled) return before;
    const bool gone = e.kind() == fetch::FetchError::Kind::http_status && (e.status() == 404 || e.status() == 410);
    outcome = gone ? Outcome::gone : Outcome::failed;
    detail = e.what();
  } catch (const std::exception& e) {
    // The target check (a name that no longer resolves, or now points into a private network)
    // or the resolver itself.
    outcome = Outcome::failed;
    detail = e.what();
  }

  auto conn = store::get_db();
  store::Transaction tx(*conn);
  // Deleted, or given another address, while it was fetched: what was found is not about it.
  if (!conn->query_one<int>("SELECT 1 FROM pages WHERE id = ? AND url = ?", page_id, url)) return Health::unchecked;
  const auto prev = conn->query_one<std::string, std::int64_t, std::string>(
      "SELECT state, failures, last_failure_at FROM link_health WHERE page_id = ?", page_id);
  Health state = prev ? health_from_name(std::get<0>(*prev)) : Health::unchecked;
  std::int64_t failures = prev ? std::get<1>(*prev) : 0;
  std::string last_failure = prev ? std::get<2>(*prev) : "";
  std::string moved;
  SystemTime due = at + std::chrono::duration_cast<std::chrono::seconds>(DAY * RECHECK_DAYS * jitter(0.1));

  switch (outcome) {
    case Outcome::answered: {
      failures = 0;
      last_failure.clear();
      if (auto target = moved_to(url, redirects)) {
        state = Health::moved;
        moved = std::move(*target);
      } else {
        const double similarity = text_similarity(kept, page->body);
        // A page kept without text (saved by hand, or from an import that could not fetch
        // it) has nothing to compare with.
        const bool changed = !util::unicode_strip(kept).empty() && similarity < CHANGED_BELOW;
        state = changed ? Health::changed : Health::fine;
        if (changed) detail = fmt::format("{:.0f}% of the kept text is still there", similarity * 100);
      }
      break;
    }
    case Outcome::gone:
      failures = 0;
      last_failure.clear();
      state = Health::gone;
      break;
    case Outcome::failed: {
      // One bad day marks nothing: failures count once per MIN_FAILURE_GAP at most.
      const auto last = parse_utc(last_failure);
      if (failures == 0 || !last || at - *last >= MIN_FAILURE_GAP) {
        ++failures;
        last_failure = utc_text(at);
      }
      if (failures >= UNREACHABLE_AFTER) state = Health::unreachable;
      // Tried again after about a day (never within the gap), until it is called unreachable.
      if (state != Health::unreachable)
        due = at + std::chrono::duration_cast<std::chrono::seconds>(DAY * jitter(0.1));
      break;
    }
  }

  conn->run(
      "INSERT INTO link_health (page_id, state, checked_at, moved_to, failures, last_failure_at, detail, due_at, "
      "requested) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(page_id) DO UPDATE SET state = excluded.state, "
      "checked_at = excluded.checked_at, moved_to = excluded.moved_to, failures = excluded.failures, "
      "last_failure_at = excluded.last_failure_at, detail = excluded.detail, due_at = excluded.due_at, requested = 0",
      page_id, health_name(state), utc_text(at), moved, failures, last_failure, detail, utc_text(due));
  tx.commit();
  return state;
}

bool LinkChecker::check_requested() {
  std::optional<std::int64_t> id;
  {
    auto conn = store::get_db();
    id = conn->query_one<std::int64_t>("SELECT page_id FROM link_health WHERE requested = 1 ORDER BY page_id LIMIT 1");
  }
  if (!id) return false;
  check_page(*id);
  return true;
}

bool LinkChecker::check_due() {
  std::optional<std::int64_t> id;
  {
    // Pages never checked first (they have no row, or one without a due time), then the most
    // overdue. Only web addresses are visited.
    auto conn = store::get_db();
    id = conn->query_one<std::int64_t>(
        "SELECT p.id FROM pages p LEFT JOIN link_health h ON h.page_id = p.id "
        "WHERE (p.url LIKE 'https://%' OR p.url LIKE 'http://%') AND ifnull(h.due_at, '') <= ? "
        "ORDER BY ifnull(h.due_at, ''), p.id LIMIT 1",
        utc_text(now()));
  }
  if (!id) return false;
  check_page(*id);
  return true;
}

void LinkChecker::wake() {
  {
    if (!threaded_) return;
    util::MutexLock lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void LinkChecker::wait_idle() {
  if (!threaded_) return;
  util::MutexLock lock(mutex_);
  while (!stopping_ && (woken_ || busy_)) changed_.wait(mutex_);
}

void LinkChecker::stop() {
  {
    util::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LinkChecker::run() {
  util::lower_this_threads_priority();
  const auto stopping = [this] {
    util::MutexLock lock(mutex_);
    return stopping_;
  };
  // The first scheduled check waits one pace, so a start is not also a burst of fetches.
  auto next_scheduled = std::chrono::steady_clock::now();
  try {
    next_scheduled += pace();
  } catch (const std::exception&) {
    next_scheduled += MAX_PACE;
  }
  while (true) {
    {
      util::MutexLock lock(mutex_);
      if (stopping_) break;
      woken_ = false;
      busy_ = true;
    }
    try {
      while (!stopping() && check_requested()) {
      }
    } catch (const std::exception& e) {
      util::say(fmt::format("Link check: {}", e.what()));
    }
    {
      util::MutexLock lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
    if (std::chrono::steady_clock::now() >= next_scheduled && !stopping()) {
      try {
        check_due();
        next_scheduled = std::chrono::steady_clock::now() + pace();
      } catch (const std::exception& e) {
        util::say(fmt::format("Link check: {}", e.what()));
        next_scheduled = std::chrono::steady_clock::now() + MAX_PACE;  // the store is in trouble: later
      }
    }
    util::MutexLock lock(mutex_);
    while (!stopping_ && !woken_ && std::chrono::steady_clock::now() < next_scheduled)
      changed_.wait_until(mutex_, next_scheduled);
  }
}

std::unique_ptr<LinkChecker> start_link_checker() { return std::make_unique<LinkChecker>(); }

void install_link_checker(LinkChecker* checker) {
  util::MutexLock lock(installed_lock);
  installed = checker;
}

namespace {
void wake_installed() {
  util::MutexLock lock(installed_lock);
  if (installed) installed->wake();
}
}  // namespace

bool request_check(std::int64_t page_id) {
  {
    auto conn = store::get_db();
    if (!conn->query_one<int>("SELECT 1 FROM pages WHERE id = ?", page_id)) return false;
    conn->run("INSERT INTO link_health (page_id, requested) VALUES (?, 1) ON CONFLICT(page_id) DO UPDATE SET requested = 1",
              page_id);
    conn->commit();
  }
  wake_installed();
  return true;
}

void request_check_all() {
  {
    auto conn = store::get_db();
    // "WHERE true" keeps SQLite from reading ON CONFLICT as part of the SELECT's join.
    conn->run("INSERT INTO link_health (page_id, requested) SELECT id, 1 FROM pages WHERE true "
              "ON CONFLICT(page_id) DO UPDATE SET requested = 1");
    conn->commit();
  }
  wake_installed();
}

void _wait_for_link_checks() {
  LinkChecker* checker = nullptr;
  {
    util::MutexLock lock(installed_lock);
    checker = installed;
  }
  if (checker) checker->wait_idle();
}

}  // namespace bracken::library
