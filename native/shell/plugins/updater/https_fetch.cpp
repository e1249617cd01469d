/*
 * Fetches one https address with libcurl for the updater and returns its status and body, throwing
 * UpdateError on any failure. `https_get` sets up a single easy handle, and `Transfer` rides along
 * as the write callback's state. On the first piece of body, `Transfer::start` reads the status
 * and declared length, rejects oversized answers and reports the start to any `FetchProgress`.
 * Each later piece is size-checked, appended and counted. With a progress (a download), a non-2xx
 * status is an error; without one, the status is returned to the caller and the body is dropped.
 */
#include "https_fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "kestrilo/formats/https_url.hpp"
#include "update_feed.hpp"

namespace kestrilo::updater {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void ensure_curl() {
  static std::once_flag once;
  static CURLcode status = CURLE_OK;
  // call_once runs the global init once even when threads race, and `status` is kept, so every
  // later call throws again if that one init failed.
  std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (status != CURLE_OK) throw UpdateError("libcurl cannot be initialised");
}

struct Transfer {
  CURL* easy = nullptr;
  const FetchOptions* options = nullptr;
  const FetchProgress* progress = nullptr;
  FetchResponse response;
  bool started = false;
  std::string failure;  // why the write callback stopped the transfer

  // The answer's headers are in: a 2xx status is required before any piece is taken.
  bool start() {
    started = true;
    // Body pieces arrive only after the headers, so the status code is already known here.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status < 200 || response.status > 299) {
      if (progress != nullptr)
        failure = "the server answered status " + std::to_string(response.status);
      // Without progress the caller judges the status itself. A 404 returns true, and `on_data`
      // then drops its body.
      return progress == nullptr;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // A declared length fails before any byte is stored. With max_bytes 1000 and Content-Length
    // 5000 the transfer stops at once. An unknown length (-1) is left for the per-piece check.
    if (length > 0 && static_cast<std::uint64_t>(length) > options->max_bytes) {
      failure = "the answer is larger than " + std::to_string(options->max_bytes) + " bytes";
      return false;
    }
    if (progress != nullptr && progress->started) {
      progress->started(length >= 0
                            ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                            : std::nullopt);
    }
    return true;
  }

  // libcurl documents the element size as always 1, so the third argument is the byte count of
  // this piece.
  static std::size_t on_data(char* data, std::size_t, std::size_t size, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    if (!self.started && !self.start()) return CURL_WRITEFUNC_ERROR;
    // Returning the full size tells libcurl the piece was taken, so a non-2xx answer without
    // progress completes with an empty body.
    if (self.response.status < 200 || self.response.status > 299) return size;  // dropped
    // This catches bodies with no or a false Content-Length. With max_bytes 1000, 900 stored and a
    // 200-byte piece, 1100 exceeds the limit and the transfer stops.
    if (self.response.body.size() + size > self.options->max_bytes) {
      self.failure =
          "the answer is larger than " + std::to_string(self.options->max_bytes) + " bytes";
      return CURL_WRITEFUNC_ERROR;
    }
    self.response.body.append(data, size);
    if (self.progress != nullptr && self.progress->chunk) self.progress->chunk(size);
    return size;
  }
};

template <class T>
void set(CURL* easy, CURLoption option, T value) {
  // Any option libcurl rejects, for example one its build lacks, stops the request instead of
  // running it with weaker settings.
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
    throw UpdateError("libcurl refuses an option of the updater's request");
  }
}

}  // namespace

FetchResponse https_get(const std::string& url, const FetchOptions& options,
                        const FetchProgress* progress) {
  // The service publishes package addresses by the same rule.
  if (!formats::is_https_url(url)) {
    throw UpdateError("the updater accepts only https addresses, not " + url);
  }
  ensure_curl();
  // Each call owns its handle, and the deleters free the handle and header list on every throw
  // below.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw UpdateError("libcurl cannot make a request");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, ("Accept: " + options.accept).c_str()));
  if (!headers) throw UpdateError("libcurl cannot make a request");

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.options = &options;
  transfer.progress = progress;
  // libcurl writes its detailed message here, and it is preferred over the generic text of the
  // code.
  char error[CURL_ERROR_SIZE] = {};

  CURL* e = easy.get();
  set(e, CURLOPT_URL, url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(e, CURLOPT_FOLLOWLOCATION, 1L);
  set(e, CURLOPT_MAXREDIRS, 5L);
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty bundle leaves libcurl's default certificate store in place.
  if (!options.ca_bundle.empty()) set(e, CURLOPT_CAINFO, options.ca_bundle.c_str());
  set(e, CURLOPT_HTTPHEADER, headers.get());
  set(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  set(e, CURLOPT_ACCEPT_ENCODING, "");
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_TIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(options.total_timeout).count()));
  set(e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(options.connect_timeout).count()));
  set(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  set(e, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  set(e, CURLOPT_WRITEDATA, &transfer);
  set(e, CURLOPT_ERRORBUFFER, error);

  // `transfer.failure` is checked first: when the callback aborts, libcurl only reports a write
  // error, while `failure` says why.
  CURLcode code = curl_easy_perform(e);
  if (!transfer.failure.empty()) throw UpdateError(transfer.failure + " (" + url + ")");
  // CURLOPT_MAXFILESIZE_LARGE makes libcurl refuse a declared length over the limit itself, which
  // ends up here.
  if (code == CURLE_FILESIZE_EXCEEDED) {
    throw UpdateError("the answer is larger than " + std::to_string(options.max_bytes) +
                      " bytes (" + url + ")");
  }
  if (code != CURLE_OK) {
    std::string why = error[0] != '\0' ? error : curl_easy_strerror(code);
    throw UpdateError("cannot fetch " + url + ": " + why);
  }
  // A body-less answer (204, or an empty 200) never reached the write callback.
  if (!transfer.started && !transfer.start()) {
    // Reached only by a download whose empty answer had a non-2xx status, since only then does
    // `start` return false with `failure` set.
    throw UpdateError(transfer.failure + " (" + url + ")");
  }
  return std::move(transfer.response);
}

}  // namespace kestrilo::updater
