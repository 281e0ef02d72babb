/*
 * Takes an easy and a multi handle from global init to cleanup without running a transfer, to show
 * that libcurl is loaded on demand and accepts options of different argument types.
 */
#include "base/platform/CurlImports.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace Vell::Platform {
namespace {

// Searches this process's own memory map, so the answer comes from the kernel and does not depend
// on what IsCurlLoaded reports.
bool LibcurlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl arrives with the first call into it, and every kind of option value reaches
// it intact through the forwarding functions.
TEST(CurlImports, LibcurlIsLoadedOnFirstUseAndTakesEveryKindOfOption) {
  // Both checks hold only while nothing earlier in the process has called into libcurl.
  EXPECT_FALSE(IsCurlLoaded());
  EXPECT_FALSE(LibcurlMapped());
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_TRUE(IsCurlLoaded());
  EXPECT_TRUE(LibcurlMapped());

  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT, 5L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard), CURLE_OK);
  // The cast comes before the shift because 1 << 40 would overflow an int.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
  // An option libcurl refuses for its value is refused through the forwarding too.
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SSLVERSION, 9999L), CURLE_BAD_FUNCTION_ARGUMENT);
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "http://127.0.0.1:1/");
  // Starts at -1, so the 0 expected for a handle without a transfer must have been written by the
  // call.
  long code = -1;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 0);

  curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L), CURLM_OK);
  EXPECT_EQ(curl_multi_add_handle(multi, easy), CURLM_OK);
  EXPECT_EQ(curl_multi_remove_handle(multi, easy), CURLM_OK);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
  curl_easy_cleanup(easy);
  // libcurl keeps a pointer to the header list, not a copy, so the list is freed after the handle
  // that uses it.
  curl_slist_free_all(headers);
  curl_global_cleanup();
}

}  // namespace
}  // namespace Vell::Platform
