// The browser page: its style sheet, its send and receive scripts, and the policy that pins them.
#include "sharing/browser_page.hpp"

#include "platform/sha256.hpp"

namespace zelk::sharing {

namespace {

constexpr std::string_view page_style = R"zelk(
* { box-sizing: border-box; }
body { background: #000000; color: white; font-family: Arial, sans-serif; padding: 24px; max-width: 550px; margin: auto; }
h1 { letter-spacing: 5px; color: #e4e4e4; }
.card { background: #141414; border: 1px solid #303030; padding: 22px; border-radius: 18px; }
input, button { width: 100%; padding: 14px; margin: 10px 0; border-radius: 10px; border: 1px solid #444; }
input { background: #0a0a0a; color: white; }
button { background: #e4e4e4; color: black; font-weight: bold; cursor: pointer; }
button:disabled { opacity: 0.5; }
.track { background: #303030; height: 10px; border-radius: 10px; overflow: hidden; margin-top: 20px; }
#bar { background: #e4e4e4; width: 0%; height: 100%; transition: width 0.2s; }
.stats { display: flex; justify-content: space-between; gap: 10px; margin-top: 20px; }
small { color: #999; }
#status { color: #e4e4e4; overflow-wrap: anywhere; }
)zelk";

// Every text reaches the page through textContent or a DOM property, never as markup.
constexpr std::string_view send_script = R"zelk(
(() => {
  const form = document.getElementById("transferForm");
  const sendButton = document.getElementById("sendButton");
  const bar = document.getElementById("bar");
  const percent = document.getElementById("percent");
  const speed = document.getElementById("speed");
  const sent = document.getElementById("sent");
  const eta = document.getElementById("eta");
  const status = document.getElementById("status");
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const data = new FormData(form);
    const start = performance.now();
    sendButton.disabled = true;
    bar.style.width = "0%";
    percent.textContent = "0%";
    speed.textContent = "0 MB/s";
    sent.textContent = "0 MB";
    eta.textContent = "--";
    status.textContent = "Transferring...";
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/upload");
    xhr.upload.addEventListener("progress", (e) => {
      if (!e.lengthComputable) return;
      const pct = e.loaded / e.total * 100;
      const elapsed = Math.max((performance.now() - start) / 1000, 0.001);
      const mbps = e.loaded / elapsed / 1000000;
      const remaining = mbps > 0 ? (e.total - e.loaded) / (mbps * 1000000) : 0;
      bar.style.width = pct + "%";
      percent.textContent = pct.toFixed(1) + "%";
      speed.textContent = mbps.toFixed(2) + " MB/s";
      sent.textContent = (e.loaded / 1000000).toFixed(2) + " MB";
      eta.textContent = remaining.toFixed(1) + " s";
    });
    xhr.addEventListener("load", () => {
      sendButton.disabled = false;
      if (xhr.status >= 200 && xhr.status < 300) {
        bar.style.width = "100%";
        percent.textContent = "100%";
        status.textContent = xhr.responseText;
        eta.textContent = "0 s";
      } else {
        status.textContent = "Transfer failed: " + xhr.responseText;
      }
    });
    xhr.addEventListener("error", () => {
      sendButton.disabled = false;
      status.textContent = "Connection lost. Try again.";
    });
    xhr.send(data);
  });
})();
)zelk";

constexpr std::string_view receive_script = R"zelk(
(() => {
  const codeInput = document.getElementById("receive-code");
  const refresh = document.getElementById("refresh-files");
  const receiveStatus = document.getElementById("receive-status");
  const list = document.getElementById("shared-list");
  const hidden = (name, value) => {
    const input = document.createElement("input");
    input.type = "hidden";
    input.name = name;
    input.value = value;
    return input;
  };
  refresh.addEventListener("click", async () => {
    const code = codeInput.value;
    list.replaceChildren();
    try {
      const response = await fetch("/files", { method: "POST", body: new URLSearchParams({ pairing: code }) });
      if (!response.ok) throw new Error(await response.text());
      const files = await response.json();
      receiveStatus.textContent = files.length + " shared file(s)";
      for (const file of files) {
        const block = document.createElement("div");
        block.style.borderBottom = "1px solid #444";
        block.style.padding = "10px";
        const title = document.createElement("h3");
        title.textContent = file.name;
        const size = document.createElement("p");
        size.textContent = (file.size / 1000000).toFixed(2) + " MB";
        const form = document.createElement("form");
        form.method = "POST";
        form.action = "/download";
        const button = document.createElement("button");
        button.type = "submit";
        button.textContent = "Download";
        form.append(hidden("pairing", code), hidden("id", file.id), button);
        block.append(title, size, form);
        list.append(block);
      }
    } catch (error) {
      receiveStatus.textContent = error.message;
    }
  });
})();
)zelk";

std::string build_page() {
  std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>ZELK Transfer</title>
<style>)";
  page += page_style;
  page += R"(</style>
</head>
<body>
<h1>ZELK.</h1>
<p>Wireless File Transfer</p>
<div class="card">
<form id="transferForm">
<input type="password" name="pairing" placeholder="Enter pairing code" maxlength="6" required>
<input type="file" name="file" required>
<button id="sendButton" type="submit">Send File</button>
</form>
<div class="track"><div id="bar"></div></div>
<h2 id="percent">0%</h2>
<div class="stats">
<div><small>SPEED</small><h3 id="speed">0 MB/s</h3></div>
<div><small>SENT</small><h3 id="sent">0 MB</h3></div>
<div><small>REMAINING</small><h3 id="eta">--</h3></div>
</div>
<p id="status">Ready to transfer</p>
</div>
<script>)";
  page += send_script;
  page += R"(</script>
<hr>
<div class="card">
<h2>Receive from laptop</h2>
<input id="receive-code" type="password" placeholder="Enter pairing code" maxlength="6" inputmode="numeric">
<button id="refresh-files">Refresh Shared Files</button>
<p id="receive-status">Ready</p>
<div id="shared-list"></div>
</div>
<script>)";
  page += receive_script;
  page += R"(</script>
</body>
</html>
)";
  return page;
}

std::string base64(const platform::sha256_digest& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (bytes.size() - i == 2) {
    unsigned v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  } else if (bytes.size() - i == 1) {
    unsigned v = bytes[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  }
  return out;
}

std::string source_hash(std::string_view text) { return "'sha256-" + base64(platform::sha256_bytes(text)) + "'"; }

}  // namespace

std::string_view browser_page() {
  static const std::string page = build_page();
  return page;
}

const std::string& browser_page_policy() {
  static const std::string policy = "default-src 'none'; script-src " + source_hash(send_script) + " " +
                                    source_hash(receive_script) + "; style-src " + source_hash(page_style) +
                                    "; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
  return policy;
}

http::task<http::response> handle_browser_page(http::request&) {
  http::response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::string(browser_page());
  r.headers.emplace_back("content-security-policy", browser_page_policy());
  co_return r;
}

}  // namespace zelk::sharing
