/*
 * Resolves each provider's API base address from its environment variable or built-in default, and
 * checks overrides with libcurl's URL parser. provider_base_url reads the variable named in the
 * provider's row and returns the built-in address when that variable is unset or empty. Otherwise
 * it passes the value to ollama_base_from_host for Ollama, or to absolute_http_url for every other
 * provider. ollama_base_from_host turns host and port shorthand into an http URL, runs the same
 * absolute_http_url check on it, and then appends "/v1".
 */
#include "llm/base_address.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/env.hpp"
#include "core/text.hpp"
#include "llm/http_exchange.hpp"
#include "llm/http_text.hpp"
#include "llm/providers.hpp"

namespace velmora::llm {

namespace {

// Lets unique_ptr own a CURLU handle, so each early return in absolute_http_url frees it.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part of a parsed URL, or nothing when it is absent.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  // curl_url_get allocates the part's text, which is copied into a std::string and released with
  // curl_free; a missing part or any error gives nullopt.
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

// Empty when provider_row finds no row for the provider.
std::string_view base_address_variable(LlmProvider provider) {
  const auto* row = provider_row(provider);
  return row ? row->base_variable : "";
}

std::string_view builtin_base_address(LlmProvider provider) {
  const auto* row = provider_row(provider);
  return row ? row->default_base : "";
}

std::optional<std::string> absolute_http_url(std::string_view text) {
  // Spaces, control characters such as "\r\n" and invalid UTF-8 are refused before curl ever sees
  // the text.
  if (text.empty() || has_control_characters(text) || !is_valid_utf8(text) ||
      text.find(' ') != std::string_view::npos)
    return std::nullopt;
  // curl reads "http:///v1" as the host "v1"; an absolute URL names its host right after "//".
  auto authority = text.find("://");
  if (authority == std::string_view::npos || authority + 3 >= text.size() || text[authority + 3] == '/')
    return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  std::string copy(text);
  // Without a default scheme curl refuses a text that does not name one.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  // The request path is appended to the base, so a query or fragment would swallow it.
  if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) return std::nullopt;
  // The raw text is searched as well, so any '?' or '#' is refused whatever curl reports as parts.
  if (copy.find('?') != std::string::npos || copy.find('#') != std::string::npos) return std::nullopt;
  return trim_trailing_slashes(copy);
}

std::optional<std::string> ollama_base_from_host(std::string_view host) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  std::string address;
  // A value that already has a scheme is used as is and checked by absolute_http_url alone.
  if (host.find("://") != std::string_view::npos) {
    address = std::string(host);
  } else {
    // hostport runs up to the first '/' and the rest is the path, so "example.com:8080/sub" splits
    // into "example.com:8080" and "/sub".
    std::string_view hostport = host.substr(0, host.find('/'));
    std::string_view path = host.substr(hostport.size());
    std::string name;
    if (hostport.starts_with('[')) {
      // A bracketed IPv6 address, with or without a port.
      name = std::string(hostport);
      if (hostport.find("]:") == std::string_view::npos) name += ":11434";
    } else if (std::count(hostport.begin(), hostport.end(), ':') > 1) {
      // More than one colon without brackets means an IPv6 literal, so "::1" becomes
      // "[::1]:11434".
      name = core::fmt("[{}]:11434", hostport);  // a bare IPv6 address
    } else if (hostport.find(':') == std::string_view::npos) {
      name = core::fmt("{}:11434", hostport.empty() ? std::string_view("127.0.0.1") : hostport);
    } else {
      name = hostport.starts_with(':') ? core::fmt("127.0.0.1{}", hostport) : std::string(hostport);
    }
    address = core::fmt("http://{}{}", name, path);
  }
  auto url = absolute_http_url(address);
  if (!url) return std::nullopt;
  return *url + "/v1";
}

std::expected<std::string, std::string> provider_base_url(LlmProvider provider) {
  const auto* row = provider_row(provider);
  // A provider with no row, such as the mock, gets an error rather than an empty address.
  if (!row)
    return std::unexpected(core::fmt("the {} provider has no base address", provider_json_name(provider)));
  auto value = core::get_env(row->base_variable);
  // An unset variable and an empty one both keep the built-in address.
  if (!value || value->empty()) return std::string(row->default_base);
  if (provider == LlmProvider::Ollama) {
    if (auto base = ollama_base_from_host(*value)) return *base;
    // The message names the variable but never repeats its value.
    return std::unexpected(core::fmt("{} is neither a host with an optional port nor an absolute http(s) URL",
                                     row->base_variable));
  }
  if (auto base = absolute_http_url(*value)) return *base;
  return std::unexpected(core::fmt("{} is not an absolute http(s) URL", row->base_variable));
}

}  // namespace velmora::llm
