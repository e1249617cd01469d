#pragma once
// Runs every transfer of a multi handle to its end with curl_multi_perform and curl_multi_poll,
// the plainest way libcurl offers, and counts those answered 200.

#include <curl/curl.h>

namespace bench {

inline void run_multi(CURLM* multi, long& ok, long& failed) {
  for (int running = 1; running;) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      (message->data.result == CURLE_OK && status == 200) ? ++ok : ++failed;
      CURL* easy = message->easy_handle;
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace bench
