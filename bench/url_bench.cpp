// Parsing speed for the URLs the sign-in hands on: https authorisation pages with long
// queries. The mark is at least 1,000,000 URLs per second.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "url/url.hpp"

namespace {

constexpr std::array<std::string_view, 4> kUrls = {
    "https://auth.example.com/oauth/authorize?response_type=code&client_id=app_EMoamEEZ73f0CkXaXp7hrann"
    "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&scope=openid%20profile%20email%20"
    "offline_access&code_challenge=Rk9PQkFSQkFaUVVYUVVVWFFVVVhRVVVYUVVVWFFVVVhRVQ&code_challenge_method=S256"
    "&id_token_add_organizations=true&codex_cli_simplified_flow=true&state=3f8a1c9e0b7d4e2fa6c5b1d0e9f8a7c6",
    "https://login.example.org/common/oauth2/v2.0/authorize?client_id=00000000-0000-0000-0000-000000000000"
    "&response_type=code&redirect_uri=https%3A%2F%2Fapp.example.org%2Fsignin-oidc&response_mode=form_post"
    "&scope=openid+profile+offline_access&state=OpenIdConnect.AuthenticationProperties%3DAQAAANCMnd8BFdERjHo"
    "&nonce=638412345678901234.ZjE2ZDk4NzYtYjM0NS00YzEyLWE5ODctNjU0MzIxMGZlZGNi&x-client-SKU=ID_NET472",
    "HTTPS://Accounts.Example.COM:443/o/oauth2/v2/auth/../auth?access_type=offline&prompt=consent"
    "&include_granted_scopes=true&login_hint=someone%40example.com&scope=https://www.example.com/auth/"
    "userinfo.email%20https://www.example.com/auth/drive.readonly&state=pass-through%20value#frag",
    "https://id.example.net/authorize?audience=https%3A%2F%2Fapi.example.net&client_id=w7q9Lk2Zx4Rb8Tn1"
    "&redirect_uri=https%3A%2F%2Fexample.net%2Fcallback&response_type=code&scope=openid%20profile%20email"
    "&state=eyJyZXR1cm5UbyI6Ii9kYXNoYm9hcmQiLCJub25jZSI6ImFiYzEyMyJ9&code_challenge_method=S256",
};

void parse_signin_urls(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view text : kUrls) {
      auto url = velmora::url::parse(text);
      benchmark::DoNotOptimize(url);
    }
  }
  state.counters["URLs/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kUrls.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(parse_signin_urls);

// What the sign-in does with each accepted line: parse, then serialise.
void parse_and_serialise_signin_urls(benchmark::State& state) {
  for (auto _ : state) {
    for (std::string_view text : kUrls) {
      auto href = velmora::url::parse(text)->href();
      benchmark::DoNotOptimize(href);
    }
  }
  state.counters["URLs/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kUrls.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(parse_and_serialise_signin_urls);

}  // namespace

BENCHMARK_MAIN();
