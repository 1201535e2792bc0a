"use strict";
(function () {
  const notes = JSON.parse(document.getElementById("release-notes-data").textContent);
  const line = document.getElementById("health");
  fetch("/api/health", { cache: "no-store" })
    .then((r) => r.json())
    .then((h) => {
      line.textContent = h.ok ? `服务正常：${h.name}（共 ${notes.releases.length} 条更新说明）` : "服务异常";
    })
    .catch(() => {
      line.textContent = "无法连接本机服务";
    });
})();
