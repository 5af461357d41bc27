// The browser page's upload form: sends the chosen file with the pairing code and shows its progress.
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
