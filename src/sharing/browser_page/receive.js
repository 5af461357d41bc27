// The browser page's list of shared files: every text reaches the page through textContent or a DOM
// property, never as markup.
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
