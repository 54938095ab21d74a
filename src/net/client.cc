#include "net/client.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "tlspq/tlspq.h"
#include "util/openssl.h"

// curl's header lists join the one owner family of C handles.
template <>
struct util::Deleter<curl_slist> {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

namespace net {
namespace {

// OpenSSL must know the hybrid group before curl makes its first TLS
// context, and curl's global state is set up once.
util::Status Initialize() {
  static std::once_flag once;
  static util::Status status;
  std::call_once(once, [] {
    status = tlspq::Register();
    if (status && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      status = util::Fail("http client: curl_global_init failed");
  });
  return status;
}

struct Transfer {
  ClientResponse response;
  size_t max_body = 0;
  bool body_cut = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t n = size * count;
  size_t room = t->max_body + 1 - t->response.body.size();
  if (n > room) {
    t->response.body.append(data, room);
    t->body_cut = true;
    return 0;  // stops the transfer
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after 100 Continue, say)
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// Set by AbortRequests.
std::atomic<bool> aborted = false;
static_assert(std::atomic<bool>::is_always_lock_free);

// curl calls this often while data flows and about once a second while it
// waits; a non-zero answer ends the transfer.
int OnProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return aborted.load() ? 1 : 0;
}

// Idle handles kept for reuse; more are made while requests run at once.
constexpr size_t kIdleHandles = 4;

}  // namespace

// curl handles not in use. Each keeps the connections it opened, so taking
// the handle used last tends to find a connection to the same server open.
struct HttpClient::Handles {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Handles() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* c) {
    curl_easy_reset(c);  // options only: open connections stay
    {
      std::lock_guard lock(mu);
      if (idle.size() < kIdleHandles) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
};

void AbortRequests() { aborted.store(true); }

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), handles_(std::make_shared<Handles>()) {}

util::Result<ClientResponse> HttpClient::Do(const ClientRequest& request) const {
  if (auto s = Initialize(); !s) return util::Fail(s.error());
  if (aborted.load())
    return util::Fail(request.method + " " + request.url + ": aborted", "unavailable");
  auto give = [handles = handles_.get()](CURL* c) { handles->Give(c); };
  std::unique_ptr<CURL, decltype(give)> curl(handles_->Take(), give);
  if (!curl) return util::Fail("http client: curl_easy_init failed", "unavailable");
  CURL* c = curl.get();
  Transfer transfer;
  transfer.max_body = request.max_body;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  if (options_.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(
      c, CURLOPT_SSLVERSION,
      options_.min_tls == TlsVersion::k13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2);
  if (!options_.groups.empty()) curl_easy_setopt(c, CURLOPT_SSL_EC_CURVES, options_.groups.c_str());
  if (!options_.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);  // nothing from the system's folder
  }

  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  // curl's own Content-Type and Expect go unless the caller sets them.
  curl_slist* raw_list = nullptr;
  bool has_content_type = false;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(raw_list, line.c_str())) raw_list = next;
  };
  for (const auto& [name, value] : request.headers) {
    if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) add("Content-Type:");
  add("Expect:");
  util::UniquePtr<curl_slist> list(raw_list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.body_cut)) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return util::Fail(request.method + " " + request.url + ": " + detail, "unavailable");
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace net
