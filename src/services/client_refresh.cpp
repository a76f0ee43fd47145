/*
 * Runs one hosts refresh: it picks the list address, downloads the list with libcurl loaded at run
 * time, and rewrites the managed block of the hosts file. A download is a Transfer shared by a
 * detached worker thread that runs perform and by the awaiting operation's cancellation handler;
 * whichever calls finish first delivers the one result through HandlerCompletion, which posts it
 * to the handler's executor. The libcurl callbacks record the state of each response and abort the
 * transfer on a cancel, the deadline, the size limit or a non-2xx status, and perform turns that
 * state into one message. refresh_hosts holds the writers' turn on the hosts file from before the
 * download until the write, then flushes DNS.
 */
#include "services/client_refresh.hpp"
#include "services/http_get.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "services/hosts_file.hpp"
#include "services/hosts_sources.hpp"
#include "services/text.hpp"

namespace twk {

// A custom address counts only with method "custom" and a non-empty custom_url. Otherwise the
// origin name picks its list, and any other name, an empty one included, falls back to the primary
// list; so method "custom" with an empty custom_url still gets a list.
std::string hosts_source_url(std::string_view select_origin, std::string_view custom_url,
                             std::string_view method) {
  if (method == "custom" && !custom_url.empty()) return std::string(custom_url);
  if (select_origin == "Github520") return std::string(kGithub520ListUrl);
  return std::string(kPrimaryListUrl);
}

std::string_view http_reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search of the table; codes it lacks, such as 0 or 299, give the fallback text.
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

std::string build_hosts_with_block(std::string_view base, std::string_view body) {
  std::string out;
  // The reserve only sizes the buffer up front: a 1600-byte body adds 100 + 64 bytes beyond the
  // two texts. The result does not depend on it.
  out.reserve(base.size() + body.size() + body.size() / 16 + 64);
  out.append(base);
  append_block(out, body);
  return out;
}

namespace {

// Prefixes of the list download's failure messages, passed by download_list as its
// HttpGetMessages.
constexpr std::string_view kFetchFailed = "获取最新的hosts失败: ";
constexpr std::string_view kReadFailed = "读取最新的hosts失败: ";
// An eleventh redirect ends the transfer with CURLE_TOO_MANY_REDIRECTS, which perform reports with
// libcurl's text rather than the redirect's status.
constexpr long kMaxRedirects = 10;

std::string with_prefix(std::string_view prefix, std::string_view cause) {
  std::string s(prefix);
  s.append(cause);
  return s;
}

// libcurl and the TLS and protocol libraries behind it are loaded on the first download only, so
// starting the program (a version query, the server role) pays nothing for them.
struct CurlApi {
  // Each member has the exact type of the libcurl function dlsym binds to it, so calls through it
  // are type-checked as direct calls would be.
  decltype(&curl_global_init) global_init;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Only this soname is tried; a system that has another major version of libcurl gets the load
// failure.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// The loaded library, or the reason it could not be loaded.
const Result<CurlApi>& curl_api() {
  // A function-local static, so the library is opened, bound and initialised once per process
  // however many threads ask. Concurrent first callers wait for that one initialisation, and a
  // failure is kept and returned to every later caller.
  static const Result<CurlApi> api = []() -> Result<CurlApi> {
    // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than at a
    // first call, and RTLD_LOCAL keeps its symbols out of the global lookup. The handle is never
    // closed, since the bound pointers need it for the life of the process.
    void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return fail(std::string("the HTTP client could not be loaded: ") + (why ? why : kCurlLibrary));
    }
    CurlApi a{};
    bool complete = true;
    // Binds one pointer and folds its presence into `complete`, so all fifteen lookups run and any
    // missing function fails the load as a whole.
    const auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      complete = complete && fn != nullptr;
    };
    bind(a.global_init, "curl_global_init");
    bind(a.url, "curl_url");
    bind(a.url_cleanup, "curl_url_cleanup");
    bind(a.url_set, "curl_url_set");
    bind(a.url_get, "curl_url_get");
    bind(a.url_strerror, "curl_url_strerror");
    bind(a.free, "curl_free");
    bind(a.easy_init, "curl_easy_init");
    bind(a.easy_cleanup, "curl_easy_cleanup");
    bind(a.easy_setopt, "curl_easy_setopt");
    bind(a.easy_getinfo, "curl_easy_getinfo");
    bind(a.easy_perform, "curl_easy_perform");
    bind(a.easy_strerror, "curl_easy_strerror");
    bind(a.slist_append, "curl_slist_append");
    bind(a.slist_free_all, "curl_slist_free_all");
    if (!complete) return fail(std::string("the HTTP client could not be loaded: ") +
                               kCurlLibrary + " lacks a function this program needs");
    // Runs once, inside the static's initialiser, before any handle can be made through these
    // pointers.
    a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

}  // namespace

// Starts loading the library on a detached thread so that a later download finds it ready.
// call_once lets only the first call start a thread, and a request that comes before that thread
// is done waits on curl_api's static for the same load.
void preload_http_client() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] { (void)curl_api(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the first request loads the library itself.
    }
  });
}

namespace {

// Builds the prefix, "HTTP ", a three-digit code and the reason: 404 gives "HTTP 404 Not Found",
// and a status of 0 gives "HTTP 000 <unknown status code>".
std::string http_status_message(std::string_view prefix, long status) {
  char code[16];
  std::snprintf(code, sizeof code, "%03ld", status);
  std::string s = with_prefix(prefix, "HTTP ");
  s.append(code);
  s.push_back(' ');
  s.append(http_reason_phrase(status));
  return s;
}

// An empty variable counts as unset, so a variable set to nothing changes nothing.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Only `text` is lower-cased, so `prefix` must be given in lower case: "Location:" and "LOCATION:"
// both match "location:".
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Hands the result of a transfer to whoever waits for it.
class Completion {
 public:
  // The one virtual step lets Transfer hold a handler of any type behind a unique_ptr.
  virtual ~Completion() = default;
  virtual void complete(asio::error_code ec, Result<std::string> result) = 0;
};

// Holds the operation's handler and a work guard on its associated executor, so that executor
// keeps running while the worker thread does. complete is called once at most, through
// Transfer::finish, either from the worker thread or from the cancellation handler.
template <class Handler, class IoExecutor>
class HandlerCompletion final : public Completion {
 public:
  HandlerCompletion(Handler handler, const IoExecutor& io_ex)
      : work_(asio::get_associated_executor(handler, io_ex)), handler_(std::move(handler)) {}

  void complete(asio::error_code ec, Result<std::string> result) override {
    auto ex = work_.get_executor();
    // The handler runs on its own executor, never on the worker thread, with the error code and
    // the result moved into the posted function.
    asio::post(ex, [h = std::move(handler_), ec, r = std::move(result)]() mutable {
      // On the handler's own executor, where the slot may be touched: the operation is over, so
      // its cancellation handler goes before the next operation on this slot.
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec, std::move(r));
    });
    // Dropped only after the post, which already counts as work, so the executor cannot run out of
    // work between the two steps.
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler, IoExecutor>> work_;
  Handler handler_;
};

// One download, shared by the transfer thread and the cancellation handler.
struct Transfer {
  // Built on the initiating thread. The deadline counts from construction, so a 180-second limit
  // ends the transfer 180 seconds after the download was started, however long the connection
  // took.
  Transfer(std::string u, std::vector<std::string> h, HttpGetMessages m,
           std::chrono::steady_clock::duration limit)
      : url(std::move(u)),
        headers(std::move(h)),
        messages(m),
        deadline(std::chrono::steady_clock::now() + limit),
        limit(limit) {}

  // Delivers the result unless it was delivered already.
  void finish(asio::error_code ec, Result<std::string> result) {
    // exchange lets the first caller win: when a cancellation and the worker's own result race,
    // the handler gets exactly one of them and the other is dropped.
    if (completed.exchange(true)) return;
    completion->complete(ec, std::move(result));
  }

  const std::string url;
  const std::vector<std::string> headers;
  const HttpGetMessages messages;
  const std::chrono::steady_clock::time_point deadline;
  const std::chrono::steady_clock::duration limit;
  // Set by the cancellation handler and read by on_body and on_progress, which then return an
  // abort value, so the worker stops at libcurl's next callback.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> completed{false};
  // Set once before the worker thread starts. The Transfer is owned through shared_ptr by both the
  // thread and the cancellation handler, so it outlives whichever of them ends last.
  std::unique_ptr<Completion> completion;

  // Used by the transfer thread only.
  CURL* handle = nullptr;
  // Holds only the bodies of 2xx responses and never grows past kMaxListBytes.
  std::string body;
  bool too_large = false;
  bool too_slow = false;  // the deadline passed
  bool location_seen = false;   // the current response carries a Location header
  bool final_response = false;  // the headers of the response that gets delivered are complete
};

// Tracks the response libcurl is reading. Each status line starts a new response, so across
// redirects and interim replies the flags describe only the latest one. At the blank line that
// ends a header block the status decides whether that response is the delivered one: a 100 is
// interim and a 301 with Location is followed, while a 404 or a 302 without Location is final.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.location_seen = false;
    t.final_response = false;
  } else if (starts_with_nocase(line, "location:")) {
    t.location_seen = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    // The response code is known by the time the header block ends.
    curl_api()->easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status < 200;
    const bool followed = status >= 300 && status < 400 && t.location_seen;
    t.final_response = !interim && !followed;
  }
  // Returning the full length tells libcurl that every header byte was handled; any other count
  // would abort the transfer.
  return size * count;
}

// Returning fewer bytes than given makes libcurl stop with a write error. A cancel, a non-2xx body
// and an oversized body all end the transfer this way, and perform tells them apart by the flags
// and the status.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.cancelled.load()) return 0;
  long status = 0;
  curl_api()->easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  // For a 404 this aborts at the first body byte. final_response is already set by then, so
  // perform still reports "HTTP 404 Not Found" rather than the write error.
  if (status < 200 || status > 299) return 0;  // the body of a failure is not read
  // Written as a subtraction so the check cannot overflow: body.size() never exceeds kMaxListBytes
  // (16777216 bytes), so a body that already holds 16777216 bytes refuses even a one-byte chunk.
  if (n > kMaxListBytes - t.body.size()) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// Called at least once a second while the transfer runs, also when no data moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this only because CURLOPT_NOPROGRESS is set to 0. A non-zero return aborts the
  // transfer; too_slow lets perform tell the deadline from a cancel, and a download past its
  // deadline stops about a second late at most.
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancelled.load()) return 1;
  if (std::chrono::steady_clock::now() >= t.deadline) {
    t.too_slow = true;
    return 1;
  }
  return 0;
}

// Runs one blocking transfer on the worker thread and turns libcurl's outcome into one message,
// checked in this order: load failure, a finished transfer with a non-2xx status, the deadline,
// the size limit, the status of a failed final response, and then libcurl's own error text.
Result<std::string> perform(Transfer& t) {
  const auto& loaded = curl_api();
  // A library that failed to load fails every download with the request prefix and the reason kept
  // from the first attempt.
  if (!loaded) return fail(with_prefix(t.messages.request_failed, loaded.error()));
  const CurlApi& curl = *loaded;

  // The address is taken as written: libcurl's own parser would guess a missing scheme.
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> address(curl.url(), curl.url_cleanup);
  if (!address) return fail(with_prefix(t.messages.request_failed, "the HTTP client could not be created"));
  // An address that libcurl's URL API refuses fails here with that API's own message.
  if (const CURLUcode uc = curl.url_set(address.get(), CURLUPART_URL, t.url.c_str(), 0);
      uc != CURLUE_OK)
    return fail(with_prefix(t.messages.request_failed, curl.url_strerror(uc)));
  // Only an http address takes the upper-case proxy variable below; with https, or a scheme that
  // cannot be read, plain_http stays false.
  bool plain_http = false;
  if (char* scheme = nullptr;
      curl.url_get(address.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    plain_http = std::string_view(scheme) == "http";
    curl.free(scheme);
  }

  // libcurl writes its detailed error text here. The buffer starts zeroed, so an empty buffer
  // means no detail and easy_strerror is used instead.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, decltype(curl.easy_cleanup)> handle(curl.easy_init(), curl.easy_cleanup);
  if (!handle) return fail(with_prefix(t.messages.request_failed, "the HTTP client could not be created"));
  CURL* h = handle.get();
  // The callbacks read the response code through this handle, so it is set before the transfer
  // starts.
  t.handle = h;

  curl.easy_setopt(h, CURLOPT_CURLU, address.get());
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, since it runs on a worker thread of a
  // larger process.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only http and https are allowed, both for the first request and for every redirect target.
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A proxy's answer to CONNECT is not passed to on_header, so its status line is not taken for
  // the response's.
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next option: a transfer that moves less than 1 byte per second for 60
  // seconds is aborted. The deadline bounds a transfer that trickles faster than that.
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  // Our own headers go out in the given order.
  std::unique_ptr<curl_slist, decltype(CurlApi::slist_free_all)> header_list(nullptr,
                                                                             curl.slist_free_all);
  // slist_append returns the list's head, or null with the old list left untouched; on failure
  // header_list still owns that old list and frees it.
  for (const std::string& line : t.headers) {
    curl_slist* grown = curl.slist_append(header_list.get(), line.c_str());
    if (!grown)
      return fail(with_prefix(t.messages.request_failed, "the HTTP client could not be created"));
    // Released before the reset, because reset alone would free the old head, which the grown list
    // still links to.
    header_list.release();
    header_list.reset(grown);
  }
  // The list must outlive easy_perform, and header_list lives until perform returns.
  if (header_list) curl.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  // libcurl takes every proxy variable from the environment itself except the upper-case
  // HTTP_PROXY, which it leaves alone on purpose; honour that one here for plain HTTP.
  if (plain_http && !env_value("http_proxy")) {
    // Lower-case no_proxy wins over NO_PROXY, and the exclusions are set only when a proxy is.
    if (const char* proxy = env_value("HTTP_PROXY")) {
      curl.easy_setopt(h, CURLOPT_PROXY, proxy);
      const char* no_proxy = env_value("no_proxy");
      if (!no_proxy) no_proxy = env_value("NO_PROXY");
      if (no_proxy) curl.easy_setopt(h, CURLOPT_NOPROXY, no_proxy);
    }
  }

  // Blocks this worker thread for the whole transfer, redirects included, until it succeeds,
  // libcurl fails or a callback aborts it.
  const CURLcode rc = curl.easy_perform(h);
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const bool success_status = status >= 200 && status <= 299;
  // A non-2xx response can still end with CURLE_OK when on_body was never handed a byte; its
  // status is reported here.
  if (rc == CURLE_OK) {
    if (!success_status) return fail(http_status_message(t.messages.status_failed, status));
    return std::move(t.body);
  }
  // The deadline is checked before the other causes, because the abort from on_progress leaves rc
  // as a callback error with no useful text. With a 180-second limit the message ends in "within
  // 180 seconds".
  if (t.too_slow) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.limit).count();
    return fail(with_prefix(t.messages.request_failed,
                            "the download did not complete within " + std::to_string(seconds) +
                                " seconds"));
  }
  if (t.too_large) {
    return fail(with_prefix(t.messages.read_failed,
                            "response body exceeds " + std::to_string(kMaxListBytes) + " bytes"));
  }
  // A final non-2xx response that on_body aborted, leaving rc as a write error, still reports its
  // status. With too many redirects the last response was a redirect rather than a final answer,
  // so libcurl's error text is given instead.
  if (rc != CURLE_TOO_MANY_REDIRECTS && t.final_response && !success_status)
    return fail(http_status_message(t.messages.status_failed, status));
  const std::string cause = errbuf[0] != '\0' ? errbuf : curl.easy_strerror(rc);
  // Once the final response's headers are complete, the failure happened while reading its body,
  // so the read prefix is used; before that point the request prefix is.
  return fail(
      with_prefix(t.final_response ? t.messages.read_failed : t.messages.request_failed, cause));
}

// The initiation for async_initiate: it wraps the handler, connects cancellation and hands the
// Transfer to a detached thread.
template <class IoExecutor>
struct DownloadInitiation {
  IoExecutor io_ex;

  template <class Handler>
  void operator()(Handler&& handler, std::string url, std::vector<std::string> headers,
                  HttpGetMessages messages, std::chrono::steady_clock::duration limit) const {
    using H = std::decay_t<Handler>;
    // Taken before the handler is moved into HandlerCompletion below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto t = std::make_shared<Transfer>(std::move(url), std::move(headers), messages, limit);
    t->completion =
        std::make_unique<HandlerCompletion<H, IoExecutor>>(std::forward<Handler>(handler), io_ex);
    if (slot.is_connected()) {
      // Any cancellation type except none aborts the transfer and completes the operation at once
      // with operation_aborted. The worker keeps its reference, stops at libcurl's next callback,
      // and its own finish then does nothing.
      slot.assign([t](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        t->cancelled = true;
        t->finish(asio::error::operation_aborted, fail("download cancelled"));
      });
    }
    try {
      // The thread holds a shared_ptr to the Transfer, so the Transfer lives until perform
      // returns, even after the handler has run.
      std::thread([t] { t->finish({}, perform(*t)); }).detach();
    } catch (const std::system_error& e) {
      // When no thread can be made, the operation completes at once with the request prefix and
      // the system's reason.
      t->finish({}, fail(with_prefix(t->messages.request_failed, e.what())));
    }
  }
};

template <class IoExecutor, class Token>
auto async_download(const IoExecutor& io_ex, std::string url, std::vector<std::string> headers,
                    HttpGetMessages messages, std::chrono::steady_clock::duration limit,
                    Token&& token) {
  // The Result travels as a second value; a non-zero error code comes only from cancellation.
  return asio::async_initiate<Token, void(asio::error_code, Result<std::string>)>(
      DownloadInitiation<IoExecutor>{io_ex}, token, std::move(url), std::move(headers), messages,
      limit);
}

}  // namespace

// The calling coroutine's executor is the fallback for the handler's associated executor, which
// HandlerCompletion keeps busy and posts the result to.
asio::awaitable<Result<std::string>> http_get(std::string url, std::vector<std::string> headers,
                                              HttpGetMessages messages,
                                              std::chrono::steady_clock::duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await async_download(ex, std::move(url), std::move(headers), messages, deadline,
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::string>> download_list(std::string url,
                                                   std::chrono::steady_clock::duration deadline) {
  // As download_list's messages show, failures up to and including the status carry the fetch
  // prefix, and failures while reading the body carry the read prefix.
  co_return co_await http_get(std::move(url), {}, {kFetchFailed, kFetchFailed, kReadFailed},
                              deadline);
}

namespace {

// One refresh; with `stop`, a stop before or during the download ends it there (nullopt).
asio::awaitable<std::optional<Status>> refresh_hosts(std::string url, StopReceiver* stop) {
  using namespace asio::experimental::awaitable_operators;
  // The HTTP client loads while the file is read; the request itself waits for the read.
  preload_http_client();
  // The writers' turn is held from here to the end of the write.
  auto update = HostsUpdate::begin(hosts_file_path());
  // If the turn cannot be taken or the hosts file cannot be read, the refresh ends before any
  // download.
  if (!update) co_return Status(fail(update.error()));
  // A stop that has already come by the time the turn is held ends the refresh before the download
  // starts.
  if (stop && stop->ready()) co_return std::nullopt;
  // A placeholder that both branches below overwrite before it is read.
  Result<std::string> body = fail("");
  if (stop) {
    // The download races the stop. Whichever finishes first wins and the other is cancelled; for
    // the download that cancellation aborts the transfer through its slot. Index 1 means the stop
    // won.
    auto outcome = co_await (download_list(std::move(url)) || stop->wait());
    if (outcome.index() == 1) co_return std::nullopt;
    body = std::move(std::get<0>(outcome));
  } else {
    body = co_await download_list(std::move(url));
  }
  if (!body) co_return Status(fail(body.error()));
  // From here on nothing looks at the stop: the file is written and DNS flushed in any case.
  const std::string block =
      is_valid_utf8(*body) ? managed_block(*body) : managed_block(utf8_lossy(*body));
  // The block has been built, from a lossy copy when the body was not valid UTF-8; the body, up to
  // 16 MiB, is freed before the write because only the block is needed from here.
  body->clear();
  body->shrink_to_fit();
  Status written = (*update)->write(block);
  update->reset();  // the turn ends before the flush
  // A failed write skips the DNS flush; a failed flush is ignored and the refresh still succeeds.
  if (!written) co_return written;
  (void)flush_dns_cache();
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> fetch_and_update_hosts(std::string url) {
  // Without a stop, refresh_hosts gives nullopt on no path, so the dereference holds.
  co_return *co_await refresh_hosts(std::move(url), nullptr);
}

asio::awaitable<std::optional<Status>> fetch_and_update_hosts(std::string url, StopReceiver& stop) {
  co_return co_await refresh_hosts(std::move(url), &stop);
}

}  // namespace twk
