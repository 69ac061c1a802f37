/*
 * Checks the launcher's shell: asset lookup and compression, which addresses count as the embedded
 * page, the main-thread job queue and the startup context. Asset tests build a Table, which
 * compresses plain text with compress() and offers the resulting assets to find_asset() or
 * build_context(); tests of the built-in table take it from embedded_assets() instead. The queue
 * test puts a list in place of the wake callback, so the test itself decides when each drain runs.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/main_queue.hpp"
#include "shell/origin.hpp"

using namespace quarnel;
using namespace quarnel::shell;

namespace {

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Table {
  std::vector<std::string> packed;
  std::vector<Asset> assets;
  explicit Table(std::vector<std::pair<std::string_view, std::string>> files) {
    packed.reserve(files.size());
    // All texts are compressed before the first Asset is built, so no string moves once an Asset
    // has been made from it.
    for (auto& [path, raw] : files) packed.push_back(*compress(raw));
    for (std::size_t i = 0; i < files.size(); ++i) {
      assets.push_back(Asset{files[i].first, packed[i], files[i].second.size()});
    }
  }
};

}  // namespace

TEST(Assets, FourStepLookup) {
  Table table({{"/index.html", "root"},
               {"/about.html", "about"},
               {"/docs/index.html", "docs"},
               {"/assets/index-C46v5b4-.js", "js"}});
  struct Case {
    std::string_view request;
    std::string_view found;
  };
  // An exact path is found as it is, /about gains .html, and /docs gains index.html with or
  // without its slash. A request that matches nothing gets the root page, even one for an image.
  for (auto [request, found] : std::vector<Case>{
           {"/assets/index-C46v5b4-.js", "/assets/index-C46v5b4-.js"},
           {"/about", "/about.html"},
           {"/docs", "/docs/index.html"},
           {"/docs/", "/docs/index.html"},
           {"/", "/index.html"},
           {"/missing.png", "/index.html"},
           {"/ASSETS/index-C46v5b4-.js", "/index.html"},  // case matters
       }) {
    const Asset* hit = find_asset(table.assets, request);
    ASSERT_NE(hit, nullptr) << request;
    EXPECT_EQ(hit->path, found) << request;
  }
  // Without a root page the last fallback has nothing to return, so the lookup gives null.
  Table no_index({{"/a.js", std::string("x")}});
  EXPECT_EQ(find_asset(no_index.assets, "/"), nullptr);
}

TEST(Assets, BrotliRoundTripAndCorruptData) {
  std::string binary;
  // The largest product, 199999 * 7919 = 1583792081, still fits an int. The values start 0, 138,
  // 25 and repeat every 251 bytes, which gives long data that packs well.
  for (int i = 0; i < 200000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
  for (const std::string& raw : {std::string(), std::string("a"), binary}) {
    auto packed = compress(raw);
    ASSERT_TRUE(packed);
    auto back = decompress(Asset{"/x", *packed, raw.size()});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, raw);
  }
  auto packed = *compress(binary);
  EXPECT_FALSE(decompress(Asset{"/x", packed, binary.size() - 1}));  // wrong raw size
  // Flips four bits in the middle of the packed data. The raw size is right again here, so only
  // the damage can cause the refusal.
  packed[packed.size() / 2] ^= 0x55;
  EXPECT_FALSE(decompress(Asset{"/x", packed, binary.size()}));
}

TEST(Assets, ContentTypeByExtension) {
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/assets/index-C46v5b4-.js"), "text/javascript");
  // The extension is matched without regard to case.
  EXPECT_EQ(content_type("/assets/window_bg-RqS0rFSG.PNG"), "image/png");
  EXPECT_EQ(content_type("/favicon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type("/a.css"), "text/css");
  // The dot belongs to the folder name, so the file has no extension and gets the generic type.
  EXPECT_EQ(content_type("/dir.v2/README"), "application/octet-stream");
}

TEST(Assets, GeneratedTableHoldsThePageByteForByte) {
  auto table = embedded_assets();
  const std::string root = QUARNEL_SOURCE_DIR "/tests/shell/page";
  for (std::string path : {"/index.html", "/assets/test-page.js", "/favicon.svg"}) {
    const Asset* hit = find_asset(table, path);
    ASSERT_NE(hit, nullptr);
    // A lookup that misses falls back to /index.html, so a non-null hit alone would not prove that
    // this path is in the table.
    ASSERT_EQ(hit->path, path);
    EXPECT_EQ(*decompress(*hit), slurp(root + path)) << path;
  }
}

TEST(Origin, OnlyTheEmbeddedOriginCounts) {
  for (auto uri : {"app://localhost", "app://localhost/", "app://localhost/index.html",
                   "app://localhost?x", "app://localhost#top"}) {
    EXPECT_TRUE(is_embedded_uri(uri)) << uri;
    EXPECT_TRUE(caller_for("main", uri).embedded_origin) << uri;
  }
  for (auto uri : {"", "app://localhost.evil.example/", "app://localhost:8080/", "app://other/",
                   "https://localhost/", "http://127.0.0.1/", "file:///index.html",
                   "APP://localhost/", "about:blank"}) {
    EXPECT_FALSE(is_embedded_uri(uri)) << uri;
  }
  EXPECT_TRUE(is_allowed_navigation("app://localhost/x"));
  // A blank page may be navigated to although it does not count as embedded above.
  EXPECT_TRUE(is_allowed_navigation("about:blank"));
  EXPECT_FALSE(is_allowed_navigation("https://www.quarnel.example/"));
  EXPECT_FALSE(is_allowed_navigation("data:text/html,hi"));
  EXPECT_EQ(caller_for("main", "https://x/").window_label, "main");
}

TEST(MainQueue, RunsJobsInPostOrderOnTheDrainingThread) {
  MainQueue queue;
  std::vector<std::function<void()>> wakes;
  std::mutex wake_mutex;
  // Posts come from several threads, so the list of wakes needs its own lock.
  queue.wake = [&](std::function<void()> job) {
    std::lock_guard lock(wake_mutex);
    wakes.push_back(std::move(job));
  };
  std::vector<std::pair<int, int>> seen;  // (thread, sequence)
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // The list of seen jobs has no lock: jobs run only when a wake is called below, on this
      // thread, after the senders have been joined.
      for (int i = 0; i < 500; ++i) post(queue, [&seen, t, i] { seen.emplace_back(t, i); });
    });
  }
  for (auto& s : senders) s.join();
  // Only one drain is pending at a time, however many posts came in.
  ASSERT_EQ(wakes.size(), 1u);
  wakes[0]();
  ASSERT_EQ(seen.size(), 2000u);
  std::vector<int> next(4, 0);
  // Posts of different threads may interleave in any way, but each thread's own numbers must come
  // out as 0, 1, 2 and so on up to 499.
  for (auto [t, i] : seen) EXPECT_EQ(i, next[t]++);
  // A job posted while draining waits for the next drain.
  post(queue, [&] { post(queue, [&] { seen.emplace_back(9, 9); }); });
  ASSERT_EQ(wakes.size(), 2u);
  wakes[1]();
  // The senders' thread numbers end at 3, so the pair (9, 9) can only come from the inner job.
  EXPECT_NE(seen.back(), std::make_pair(9, 9));
  ASSERT_EQ(wakes.size(), 3u);
  wakes[2]();
  EXPECT_EQ(seen.back(), std::make_pair(9, 9));
}

TEST(Context, BuiltOnAnEightMebibyteThreadWithTheWindowDefinition) {
  std::size_t stack = 0;
  auto ran = run_on_startup_thread([&] {
    pthread_attr_t attr;
    // The attributes are read inside the job, so they describe the thread it runs on and not the
    // test's own.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ran);
  EXPECT_GE(stack, 8u * 1024 * 1024);

  auto context = build_context(embedded_assets());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->product_name, "Quarnel Launcher");
  EXPECT_EQ(context->version, "0.2.1");
  EXPECT_TRUE(context->identifier.ends_with(".launcher"));
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.title, "Quarnel Launcher");
  EXPECT_EQ(context->window.width, 960);
  EXPECT_EQ(context->window.height, 680);
  EXPECT_FALSE(context->window.resizable);
  EXPECT_FALSE(context->window.decorated);
  EXPECT_TRUE(context->window.transparent);
  Table no_index({{"/a.js", std::string("x")}});
  // A table without a root page cannot make a context.
  EXPECT_FALSE(build_context(no_index.assets));
}
