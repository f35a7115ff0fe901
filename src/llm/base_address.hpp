#pragma once
// Where each provider's API lives. Every provider has a built-in base address; an environment
// variable of the provider's own client libraries (OPENAI_BASE_URL, OLLAMA_HOST, ...) replaces
// it, so calls can go through a proxy, a gateway or a self-hosted server. The variable is read
// anew whenever an adapter is built.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm/types.hpp"

namespace velmora::llm {

// The variable that names the provider's base address ("OPENAI_BASE_URL"), empty for the mock.
std::string_view base_address_variable(LlmProvider provider);
// The built-in base address, e.g. "https://api.openai.com/v1"; empty for the mock.
std::string_view builtin_base_address(LlmProvider provider);

// The base address to use: the variable's when it is set and non-empty, without trailing "/",
// otherwise the built-in one. A value that is not an absolute http or https URL (for
// OLLAMA_HOST: nor a host with an optional port) gives the text saying so; the value itself is
// not quoted, as it may carry credentials.
std::expected<std::string, std::string> provider_base_url(LlmProvider provider);

// An absolute http(s) URL without query or fragment, stripped of trailing "/"; nothing when the
// text is not one.
std::optional<std::string> absolute_http_url(std::string_view text);

// Ollama's own convention for OLLAMA_HOST: "host", "host:port" (port 11434 when none is
// given; an empty host means 127.0.0.1) or an http(s) URL; the result is the server's
// OpenAI-compatible base, the address followed by "/v1".
std::optional<std::string> ollama_base_from_host(std::string_view host);

}  // namespace velmora::llm
