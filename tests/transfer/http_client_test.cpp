#include "transfer/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/scratch_folder.hpp"

namespace hotspot::testing {
namespace {

using Failure = HttpResponse::Failure;

// Each option against a real server on loopback: what reaches the server
// and what comes back.
TEST(HttpClient, OptionsShapeTheRequestAndItsAnswer) {
    ScratchFolder root;
    root.write("list.json", "[1, 2, 3]");
    ScratchFolder elsewhere;
    elsewhere.write("local.txt", "a local file");
    const std::string local = "file://" + (elsewhere.path() / "local.txt").string();
    HttpServer server(root.path(), {{"/moved", {{"status", 302}, {"location", "/list.json"}}},
                                    {"/loop", {{"status", 302}, {"location", "/loop"}}},
                                    {"/to-file", {{"status", 302}, {"location", local}}},
                                    {"/gone", {{"status", 404}, {"body", "not here"}}}});
    struct Case {
        const char* name;
        HttpRequest request;
        Failure failure;
        long status;
        std::string body;
        std::int64_t length;
        std::vector<std::string> requests;
    };
    const auto ask = [&](const std::string& path) {
        HttpRequest request;
        request.url = server.url(path);
        return request;
    };
    auto head = ask("/list.json");
    head.head = true;
    auto follow = ask("/moved");
    follow.follow_redirects = true;
    auto loop = ask("/loop");
    loop.follow_redirects = true;
    loop.max_redirects = 2;
    HttpRequest local_file;
    local_file.url = local;
    auto web_only = local_file;
    web_only.web_only = true;
    auto redirect_to_file = ask("/to-file");
    redirect_to_file.follow_redirects = true;
    redirect_to_file.web_only = true;
    auto small = ask("/list.json");
    small.max_body = 4;
    const std::vector<Case> cases = {
        {"get", ask("/list.json"), Failure::none, 200, "[1, 2, 3]", 9, {"GET /list.json"}},
        {"head", head, Failure::none, 200, "", 9, {"HEAD /list.json"}},
        {"redirect kept", ask("/moved"), Failure::none, 302, "", 0, {"GET /moved"}},
        {"redirect followed",
         follow,
         Failure::none,
         200,
         "[1, 2, 3]",
         9,
         {"GET /moved", "GET /list.json"}},
        {"too many redirects",
         loop,
         Failure::other,
         0,
         "",
         -1,
         {"GET /loop", "GET /loop", "GET /loop"}},
        {"any protocol", local_file, Failure::none, 0, "a local file", 12, {}},
        {"web only", web_only, Failure::other, 0, "", -1, {}},
        {"web only redirect", redirect_to_file, Failure::other, 0, "", -1, {"GET /to-file"}},
        {"error status", ask("/gone"), Failure::none, 404, "not here", 8, {"GET /gone"}},
        {"body too large", small, Failure::too_large, 0, "", -1, {"GET /list.json"}},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        const HttpResponse answer = http_request(c.request);
        EXPECT_EQ(answer.failure, c.failure) << c.name << ": " << answer.error;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_EQ(answer.content_length, c.length) << c.name;
        EXPECT_EQ(answer.transferred(), c.failure == Failure::none) << c.name;
        const auto all = server.requests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(seen), all.end()),
                  c.requests)
            << c.name;
        seen = all.size();
    }
}

TEST(HttpClient, FailuresCarryTheirKindAndWords) {
    ScratchFolder root;
    HttpRequest refused;
    {
        HttpServer server(root.path());
        refused.url = server.url("/x");
    }  // nothing listens there any more
    const HttpResponse answer = http_request(refused);
    EXPECT_EQ(answer.failure, Failure::refused);
    EXPECT_FALSE(answer.error.empty());
    EXPECT_FALSE(answer.error_detail.empty());

    // The proxy is used: nothing listens there either.
    HttpServer server(root.path());
    HttpRequest through = refused;
    through.url = server.url("/x");
    through.proxy = refused.url;
    EXPECT_EQ(http_request(through).failure, Failure::refused);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ProxyForTheAddressScheme) {
    const ProxyMap proxies = {{"http", "10.0.0.1:3128"}, {"https", ""}};
    EXPECT_EQ(proxy_for("http://a/b", proxies), "10.0.0.1:3128");
    EXPECT_EQ(proxy_for("https://a/b", proxies), "");
    EXPECT_EQ(proxy_for("ftp://a/b", proxies), "");
    EXPECT_EQ(proxy_for("http://a/b", {}), "");
}

}  // namespace
}  // namespace hotspot::testing
