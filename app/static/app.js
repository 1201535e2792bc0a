/* Quorvane workspace page: shell, new-monitoring form, runs and results pages, dialogs. */
(function () {
  "use strict";

  const SCRIPT_START = performance.now();

  // ------------------------------------------------------------------ constants
  const STATUS_LABELS = {
    queued: "排队中",
    running: "执行中",
    paused: "已暂停",
    cancelling: "停止中",
    cancelled: "已停止",
    completed: "已完成",
    completed_with_issues: "完成但有问题",
    partial: "部分完成",
    filtered: "已筛掉",
    empty: "未找到",
    needs_login: "等待登录",
    needs_verification: "等待验证",
    failed: "失败",
  };
  const TERMINAL = new Set([
    "completed", "partial", "filtered", "empty", "needs_login", "needs_verification",
    "failed", "cancelled", "completed_with_issues",
  ]);
  const KEEPS_POLLING = new Set(["queued", "running", "cancelling"]);
  const PLATFORMS = ["网易", "汽水", "酷狗", "酷我", "QQ音乐", "抖音"];
  const MUSIC_PLATFORMS = new Set(["网易", "汽水", "酷狗", "酷我", "QQ音乐"]);
  const PLATFORM_CHIP_LABELS = { 网易: "网易云" };
  const RULE_DEFAULTS = {
    网易: "收藏量 > 1,000",
    汽水: "收藏量 > 1,000",
    酷狗: "平台热度 > 1,000",
    酷我: "平台热度 > 1,000",
    QQ音乐: "平台热度 > 1,000",
    抖音: "183 天内点赞 > 10,000；不限时间点赞 >= 30,000",
  };
  const COMMENT_SOURCES = ["抖音", "网易云", "汽水"];
  const COMMENT_GROUP_TITLES = { 抖音: "抖音高赞评论", 网易云: "网易云高赞评论", 汽水: "汽水高赞评论" };
  const MAX_BATCH_SONGS = 20;
  const TASK_PAGE_SIZE = 50;
  const DEFAULT_TIMEOUT = 15000;
  const LAST_SEEN_KEY = "quorvane:last-seen-release";
  const QQ_MUSIC_SITE = "https://y.qq.com/";
  const UNAVAILABLE_TEXT = "功能尚未提供";
  const MAX_UPLOAD_BYTES = 20 * 1048576;

  // ------------------------------------------------------------------ state
  const state = {
    taskId: null,
    tasks: [],
    taskPage: 1,
    taskPageSize: TASK_PAGE_SIZE,
    taskSearch: "",
    dashboard: null,
    comments: [],
    commentJob: null,
    commentSummary: null,
    settings: null,
    feishu: null,
    feishuAuthorizationPending: false,
    feishuAuthorizationUrl: "",
    feishuSyncJob: null,
    feishuSyncAnnouncement: "",
    feishuSyncPolling: null,
    polling: null,
    platform: "all",
    inputMode: "single",
    monitorMode: "new",
    existingCatalog: [],
    loading: false,
    loadPromise: null,
    selectedEvidence: new Set(),
    visibleEvidence: [],
    manualAdvanceRequested: false,
    manualQueueIds: [],
    weeklyCatalog: [],
    weeklySelected: new Set(),
    weeklySearch: "",
    // page-local helpers
    openDetails: new Set(),
    unavailable: new Set(),
    commentsLoaded: false,
    commentLoopTaskId: null,
    existingCatalogLoaded: false,
  };

  // ------------------------------------------------------------------ small helpers
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const reducedMotion = () => window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  const numberFormat = new Intl.NumberFormat("zh-CN");

  function escapeHtml(value) {
    return String(value == null ? "" : value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }

  function formatNumber(value) {
    if (value === null || value === undefined || value === "") return "—";
    const n = Number(value);
    if (!Number.isFinite(n)) return String(value);
    return numberFormat.format(n);
  }

  function statusLabel(status) {
    if (status === null || status === undefined || status === "") return "—";
    return Object.prototype.hasOwnProperty.call(STATUS_LABELS, status) ? STATUS_LABELS[status] : String(status);
  }

  function piracyLabel(value) {
    if (value === "是") return "盗版";
    if (value === "否") return "授权版";
    return value == null ? "" : String(value);
  }

  function browserName() {
    const raw = (document.body.getAttribute("data-browser-name") || "").trim();
    return raw && raw !== "__BROWSER_NAME__" ? raw : "Chrome";
  }

  function withBrowser(text) {
    return String(text == null ? "" : text).split("Chrome").join(browserName());
  }

  // Characters that count for lyric checks: ASCII digits and letters, CJK unified ideographs.
  function effectiveChars(text) {
    const match = String(text || "").match(/[0-9A-Za-z\u4e00-\u9fff]/g);
    return match ? match.length : 0;
  }

  function isTerminal(status) {
    return TERMINAL.has(status);
  }

  function parseList(value) {
    if (Array.isArray(value)) return value;
    if (typeof value === "string" && value.trim()) {
      try {
        const parsed = JSON.parse(value);
        return Array.isArray(parsed) ? parsed : [];
      } catch (_) {
        return [];
      }
    }
    return [];
  }

  function selectedTask() {
    if (state.taskId == null) return null;
    return state.tasks.find((t) => String(t.id) === String(state.taskId)) || null;
  }

  // ------------------------------------------------------------------ request wrapper
  class RequestError extends Error {
    constructor(message, status) {
      super(message);
      this.name = "RequestError";
      this.status = status || 0;
    }
  }

  async function request(url, options, timeoutMs) {
    const opts = Object.assign({}, options || {});
    const limit = timeoutMs || DEFAULT_TIMEOUT;
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, limit);
    opts.signal = controller.signal;
    if (opts.json !== undefined) {
      opts.body = JSON.stringify(opts.json);
      opts.headers = Object.assign({ "Content-Type": "application/json" }, opts.headers || {});
      delete opts.json;
    }
    try {
      const response = await fetch(url, opts);
      const text = await response.text();
      let data = {};
      try {
        data = text ? JSON.parse(text) : {};
      } catch (_) {
        data = {};
      }
      if (data === null || typeof data !== "object") data = {};
      if (!response.ok) {
        const message = data.error ? String(data.error) : `请求失败（${response.status}）`;
        throw new RequestError(message, response.status);
      }
      return data;
    } catch (err) {
      if (err instanceof RequestError) throw err;
      if (timedOut || (err && err.name === "AbortError")) {
        throw new RequestError("请求超时，请刷新状态后重试", 0);
      }
      if (err instanceof TypeError && /load failed|failed to fetch|networkerror/i.test(String(err.message))) {
        throw new RequestError("无法连接本地服务，请刷新页面后重试", 0);
      }
      throw err;
    } finally {
      clearTimeout(timer);
    }
  }

  function postJson(url, body, timeoutMs) {
    return request(url, { method: "POST", json: body || {} }, timeoutMs);
  }

  // ------------------------------------------------------------------ feedback line
  function setFeedback(message, kind) {
    const el = $("runFeedback");
    el.textContent = withBrowser(message || "");
    el.className = "feedback" + (kind ? " " + kind : "");
  }

  function showError(err, fallback) {
    const message = (err && err.message) || fallback || "操作失败";
    setFeedback(message, "error");
  }

  // ------------------------------------------------------------------ features the host does not offer yet
  // A route that answers 501 is not built in this host; its controls are disabled
  // with a tooltip and every attempt reports the host's message.
  const FEATURE_CONTROLS = {
    settings: ["menuSettings"],
    feishu: ["menuFeishu", "navFeishu", "menuFeishuImport"],
    weekly: ["menuWeekly", "monitorModeExisting"],
    catalogPicker: [],
    historyImport: ["menuImportHistory", "menuHistoryRecords"],
    douyinHistory: ["menuImportDouyinHistory", "menuAddDouyinHistory"],
    douyinLogin: ["douyinLoginButton"],
    clearHistory: ["menuClearHistory"],
    updates: ["menuUpdates"],
    comments: ["collectCommentsButton", "refreshCommentsButton"],
    diagnostics: ["menuDiagnostics"],
    douyinHistoryJson: ["menuDouyinJson"],
    douyinHistoryCsv: ["menuDouyinCsv"],
    export: ["menuExportCurrent", "exportCurrentLink", "menuExportMany"],
  };
  // Dialogs that this page does not offer yet.
  const NOT_BUILT = [];

  function markUnavailable(feature) {
    state.unavailable.add(feature);
    applyUnavailable();
  }

  function applyUnavailable() {
    for (const feature of state.unavailable) {
      for (const id of FEATURE_CONTROLS[feature] || []) {
        const el = $(id);
        if (!el) continue;
        el.setAttribute("title", UNAVAILABLE_TEXT);
        el.setAttribute("aria-disabled", "true");
        el.dataset.unavailable = "1";
        if (el.tagName === "BUTTON" || el.tagName === "OPTION") el.disabled = true;
      }
    }
  }

  function isUnavailable(el) {
    return !!(el && el.dataset && el.dataset.unavailable === "1");
  }

  function handleFeatureError(feature, err, fallback) {
    if (err && err.status === 501) markUnavailable(feature);
    showError(err, fallback);
  }

  // ------------------------------------------------------------------ release notes data
  function readReleaseNotes() {
    const el = $("releaseNotesData");
    try {
      const data = JSON.parse(el ? el.textContent : "");
      if (!data || typeof data !== "object") throw new Error("invalid");
      return {
        current_version: typeof data.current_version === "string" ? data.current_version : "",
        releases: Array.isArray(data.releases) ? data.releases : [],
      };
    } catch (_) {
      return { current_version: "", releases: [] };
    }
  }
  const releaseNotes = readReleaseNotes();

  function lastSeenRelease() {
    try {
      return window.localStorage.getItem(LAST_SEEN_KEY);
    } catch (_) {
      return null;
    }
  }

  function storeSeenRelease() {
    try {
      window.localStorage.setItem(LAST_SEEN_KEY, releaseNotes.current_version);
    } catch (_) {
      /* storage unavailable: nothing to remember */
    }
  }

  // ------------------------------------------------------------------ splash
  let splashCompletion = null;

  function setIntroStatus(text) {
    const el = $("introStatus");
    if (el) el.textContent = text;
  }

  function finishSplash() {
    if (splashCompletion) return splashCompletion;
    splashCompletion = (async () => {
      const reduced = reducedMotion();
      const minimum = reduced ? 120 : 1750;
      const elapsed = performance.now() - SCRIPT_START;
      if (elapsed < minimum) await sleep(minimum - elapsed);
      const intro = $("appIntro");
      if (intro) {
        intro.classList.add("leaving");
        await sleep(reduced ? 40 : 620);
        intro.remove();
      }
    })();
    return splashCompletion;
  }

  // ------------------------------------------------------------------ navigation
  const PAGE_IDS = { monitor: "workspace-monitor", tasks: "workspace-tasks", results: "workspace-results" };

  function pageFromHash(hash) {
    switch (hash) {
      case "#workspace-tasks":
      case "#task-title":
        return "tasks";
      case "#workspace-results":
      case "#evidence-title":
        return "results";
      default:
        return "monitor";
    }
  }

  function showPage(page) {
    for (const [name, id] of Object.entries(PAGE_IDS)) {
      const section = $(id);
      section.hidden = name !== page;
    }
    document.querySelectorAll("#workspaceNav .nav-item[data-page]").forEach((item) => {
      const active = item.dataset.page === page;
      item.classList.toggle("active", active);
      if (active) item.setAttribute("aria-current", "page");
      else item.removeAttribute("aria-current");
    });
  }

  function navigate(page) {
    showPage(page);
    const hash = "#" + PAGE_IDS[page];
    if (window.location.hash !== hash) history.pushState(null, "", hash);
    window.scrollTo({ top: 0, behavior: reducedMotion() ? "auto" : "smooth" });
  }

  // ------------------------------------------------------------------ menu
  function closeMenu() {
    $("moreMenu").hidden = true;
    $("moreMenuButton").setAttribute("aria-expanded", "false");
    $("importMenu").hidden = true;
    $("menuImport").setAttribute("aria-expanded", "false");
  }

  function toggleMenu() {
    const panel = $("moreMenu");
    const open = panel.hidden;
    panel.hidden = !open;
    $("moreMenuButton").setAttribute("aria-expanded", open ? "true" : "false");
    if (!open) closeMenu();
  }

  // ------------------------------------------------------------------ load cycle
  async function loadAll(force) {
    if (state.loadPromise) {
      if (!force) return state.loadPromise;
      while (state.loadPromise) {
        try {
          await state.loadPromise;
        } catch (_) {
          /* a forced load ignores the outcome of the one before it */
        }
      }
    }
    const run = performLoad();
    state.loadPromise = run;
    try {
      return await run;
    } finally {
      if (state.loadPromise === run) {
        state.loadPromise = null;
        state.loading = false;
        $("refreshButton").disabled = false;
      }
    }
  }

  async function performLoad() {
    state.loading = true;
    $("refreshButton").disabled = true;

    const [tasksAnswer, feishu, sync, settings] = await Promise.all([
      request("/api/tasks").catch((err) => {
        // A host without the task routes still serves the form and its checks.
        if (err.status !== 501) throw err;
        state.unavailable.add("clearHistory");
        return { tasks: [] };
      }),
      request("/api/feishu/status").catch((err) => {
        if (err.status === 501) state.unavailable.add("feishu");
        return { connected: false, state: "unavailable", message: err.message };
      }),
      request("/api/feishu/sync/status").then(
        (answer) => ({ ok: true, job: answer.job || null }),
        () => ({ ok: false })
      ),
      request("/api/settings").catch((err) => {
        if (err.status === 501) {
          state.unavailable.add("settings");
          return null;
        }
        throw err;
      }),
    ]);

    state.tasks = Array.isArray(tasksAnswer.tasks) ? tasksAnswer.tasks : [];
    state.feishu = feishu;
    if (sync.ok) state.feishuSyncJob = sync.job;
    state.settings = settings;

    if (state.manualAdvanceRequested) {
      const position = state.manualQueueIds.findIndex((id) => String(id) === String(state.taskId));
      if (position >= 0) {
        for (const id of state.manualQueueIds.slice(position + 1)) {
          const task = state.tasks.find((t) => String(t.id) === String(id));
          if (task && task.douyin_discovery_source === "manual_chrome" && !isTerminal(task.status) &&
              task.status !== "paused" && task.status !== "cancelling") {
            state.taskId = task.id;
            break;
          }
        }
      }
      state.manualAdvanceRequested = false;
    }

    if (state.taskId == null || !selectedTask()) {
      state.taskId = state.tasks.length ? state.tasks[0].id : null;
    }

    const dashboardUrl = state.taskId != null ? `/api/dashboard?task_id=${encodeURIComponent(state.taskId)}` : "/api/dashboard";
    try {
      state.dashboard = await request(dashboardUrl);
    } catch (err) {
      if (err.status !== 501) throw err;
      state.dashboard = null;
    }

    await loadComments();

    applyUnavailable();
    renderAll();
    armPolling();
    armFeishuPolling();
  }

  function renderAll() {
    renderFeishuControls();
    renderFeishuJobMessage();
    renderRules();
    renderTaskSelector();
    renderSelectedTask();
    renderStats();
    renderHistorySummary();
    renderEvidence();
    renderComments();
    applyUnavailable();
  }

  function armPolling() {
    clearTimeout(state.polling);
    state.polling = null;
    const commentRunning = state.commentJob && state.commentJob.status === "running";
    const alive = state.tasks.some((t) => KEEPS_POLLING.has(t.status));
    if (!commentRunning && !alive) return;
    state.polling = setTimeout(() => {
      state.polling = null;
      loadAll().catch((err) => showError(err));
    }, 2000);
  }

  function stopPolling() {
    clearTimeout(state.polling);
    state.polling = null;
  }

  function armFeishuPolling() {
    clearTimeout(state.feishuSyncPolling);
    state.feishuSyncPolling = null;
    const job = state.feishuSyncJob;
    if (!job || job.status !== "running") return;
    state.feishuSyncPolling = setTimeout(async () => {
      state.feishuSyncPolling = null;
      try {
        const answer = await request(`/api/feishu/sync/status?job_id=${encodeURIComponent(job.id || job.job_id || "")}`, {}, 30000);
        state.feishuSyncJob = answer.job || null;
        renderFeishuControls();
        renderFeishuJobMessage();
      } catch (_) {
        setFeedback("飞书导入仍在后台执行，暂时无法读取进度；正在自动重试");
        state.feishuSyncJob = job;
      }
      armFeishuPolling();
    }, 1500);
  }

  // ------------------------------------------------------------------ Feishu menu controls and job message
  function renderFeishuControls() {
    const item = $("menuFeishu");
    const feishu = state.feishu || {};
    if (feishu.connected) {
      item.textContent = "飞书已连接";
      item.classList.add("selected");
      item.title = feishu.account ? `已连接：${feishu.account}` : "已连接飞书";
    } else {
      item.textContent = "连接飞书";
      item.classList.remove("selected");
      item.title = feishu.message || "连接飞书";
    }
    const importItem = $("menuFeishuImport");
    const job = state.feishuSyncJob;
    const running = !!(job && job.status === "running");
    importItem.textContent = running ? "正在导入飞书" : "批量导入飞书";
    importItem.disabled = !state.tasks.length || !feishu.connected || running;
    if (running) importItem.title = job.message || "正在导入飞书";
    else importItem.title = feishu.connected ? "选择多首歌曲批量导入飞书" : "请先连接飞书";
  }

  function renderFeishuJobMessage() {
    const job = state.feishuSyncJob;
    if (!job) return;
    if (job.status === "running") {
      setFeedback(job.message || `正在导入 ${job.task_count || 0} 首歌曲到飞书在线表格`);
      return;
    }
    const key = `${job.id || job.job_id || ""}:${job.status}`;
    if (state.feishuSyncAnnouncement === key) return;
    if (job.status === "completed") {
      state.feishuSyncAnnouncement = key;
      const result = job.result || {};
      const skipped = Array.isArray(result.skipped_task_ids) ? result.skipped_task_ids.length : 0;
      let text = `飞书导入完成：${result.tasks_with_records || 0} 首，更新 ${result.updated || 0} 条，新增 ${result.appended || 0} 条`;
      if (skipped) text += `，${skipped} 首暂无结果`;
      setFeedback(text, "ok");
    } else if (job.status === "failed") {
      state.feishuSyncAnnouncement = key;
      setFeedback(job.error || "飞书导入失败，请重试", "error");
    }
  }

  // ------------------------------------------------------------------ rules list
  function renderRules() {
    const rules = (state.dashboard && state.dashboard.rules) || null;
    document.querySelectorAll("#rulesList [data-rule]").forEach((el) => {
      const platform = el.dataset.rule;
      if (!rules) {
        el.textContent = state.dashboard ? "—" : RULE_DEFAULTS[platform];
      } else {
        el.textContent = rules[platform] ? String(rules[platform]) : "—";
      }
    });
  }

  // ------------------------------------------------------------------ task selector
  function matchingTasks() {
    const search = state.taskSearch.trim().toLowerCase();
    if (!search) return state.tasks;
    return state.tasks.filter((t) =>
      [t.id, t.song, t.artist, t.version, statusLabel(t.status)].some((v) =>
        String(v == null ? "" : v).toLowerCase().includes(search)
      )
    );
  }

  function renderTaskSelector() {
    const select = $("taskSelect");
    const prev = $("taskPrev");
    const next = $("taskNext");
    const info = $("taskPageInfo");
    if (!state.tasks.length) {
      select.innerHTML = '<option disabled selected>暂无任务</option>';
      info.textContent = "0 首";
      prev.disabled = true;
      next.disabled = true;
      return;
    }
    const matches = matchingTasks();
    const pages = Math.max(1, Math.ceil(matches.length / state.taskPageSize));
    state.taskPage = Math.min(Math.max(1, state.taskPage), pages);
    const start = (state.taskPage - 1) * state.taskPageSize;
    const pageTasks = matches.slice(start, start + state.taskPageSize);
    if (!pageTasks.length) {
      select.innerHTML = '<option disabled selected>没有匹配任务</option>';
    } else {
      select.innerHTML = pageTasks
        .map((t) => {
          const chosen = String(t.id) === String(state.taskId) ? " selected" : "";
          return `<option value="${escapeHtml(t.id)}"${chosen}>#${escapeHtml(t.id)} · ${escapeHtml(t.song)} · ${escapeHtml(statusLabel(t.status))}</option>`;
        })
        .join("");
      if (!pageTasks.some((t) => String(t.id) === String(state.taskId))) select.selectedIndex = 0;
    }
    info.textContent = `${matches.length} 首 · ${state.taskPage}/${pages}`;
    prev.disabled = state.taskPage <= 1;
    next.disabled = state.taskPage >= pages;
  }

  // ------------------------------------------------------------------ selected task: summary, actions, lyrics, runs
  function dotClass(status) {
    if (status === "running" || status === "queued") return "dot-running";
    if (status === "completed") return "dot-completed";
    if (["paused", "cancelling", "filtered", "needs_login", "needs_verification", "completed_with_issues"].includes(status)) return "dot-amber";
    if (status === "failed") return "dot-failed";
    return "dot-grey";
  }

  function badgeClass(status) {
    if (status === "running") return "badge-blue";
    if (status === "completed") return "badge-teal";
    if (["filtered", "needs_login", "needs_verification", "partial", "cancelling", "paused"].includes(status)) return "badge-amber";
    if (status === "failed") return "badge-red";
    return "badge-grey";
  }

  function progressSteps(status, progress) {
    let value = Number(progress);
    if (!Number.isFinite(value)) value = 0;
    value = Math.min(100, Math.max(0, value));
    let done;
    if (isTerminal(status) && status !== "failed") done = 4;
    else if (value >= 75) done = 3;
    else if (value >= 50) done = 2;
    else if (value >= 25) done = 1;
    else done = 0;
    return { value, done, current: isTerminal(status) ? -1 : done };
  }

  function douyinRun(task) {
    return (task.runs || []).find((r) => r.platform === "抖音") || null;
  }

  function manualCompleteAvailable(task) {
    if (!task || task.douyin_discovery_source !== "manual_chrome") return false;
    const run = douyinRun(task);
    if (!run || run.status !== "running" || run.stage !== "发现抖音候选") return false;
    const message = String(run.message || "");
    return ["搜索页已打开", "正在监听", "检测到"].some((part) => message.includes(part));
  }

  function renderSelectedTask() {
    const task = selectedTask();
    const dot = $("summaryDot");
    const track = $("progressTrack");
    const actionBar = $("actionBar");
    if (!task) {
      dot.className = "dot dot-neutral";
      $("summaryTitle").textContent = "暂无运行记录";
      $("summaryArtist").textContent = "";
      $("summaryStatus").textContent = "";
      track.hidden = true;
      actionBar.hidden = true;
      $("lyricsPanel").hidden = true;
      $("runCards").innerHTML = "";
      $("runCards").style.setProperty("--run-columns", "1");
      return;
    }
    dot.className = "dot " + dotClass(task.status);
    $("summaryTitle").textContent = `#${task.id} ${task.song || ""}`;
    $("summaryArtist").textContent = (task.artist || "") + (task.version ? ` · ${task.version}` : "");
    const steps = progressSteps(task.status, task.progress);
    $("summaryStatus").textContent = `${statusLabel(task.status)} · ${steps.value}%`;
    track.hidden = false;
    Array.from(track.children).forEach((li, index) => {
      li.classList.toggle("done", index <= steps.done);
      li.classList.toggle("current", index === steps.current);
    });

    // actions
    actionBar.hidden = false;
    const manual = $("manualCompleteButton");
    manual.hidden = !manualCompleteAvailable(task);
    manual.disabled = false;
    const pause = $("pauseButton");
    pause.hidden = !(task.status === "queued" || task.status === "running");
    pause.disabled = false;
    const resume = $("resumeButton");
    resume.hidden = task.status !== "paused";
    resume.disabled = false;
    const stop = $("stopButton");
    stop.hidden = isTerminal(task.status);
    stop.disabled = task.status === "cancelling";
    stop.textContent = task.status === "cancelling" ? "正在停止" : "停止此歌曲";
    const del = $("deleteButton");
    del.hidden = !isTerminal(task.status);
    del.disabled = false;

    // QQ reference lyrics
    const lyricsPanel = $("lyricsPanel");
    const showLyrics = task.reference_lyrics_source === "QQ音乐" && task.reference_lyrics_status === "fetched" &&
      !!String(task.reference_lyrics || "").trim();
    lyricsPanel.hidden = !showLyrics;
    if (showLyrics) {
      $("lyricsHint").textContent = `${task.song || ""} · ${task.artist || ""}`;
      $("lyricsBase").textContent = `正版基准：${task.song || ""} · ${task.artist || ""}`;
      $("lyricsSongmid").textContent = `songmid: ${task.reference_lyrics_platform_id || "—"}`;
      const link = $("lyricsLink");
      const url = String(task.reference_lyrics_url || "");
      link.hidden = !url.startsWith(QQ_MUSIC_SITE);
      if (!link.hidden) link.href = url;
      else link.removeAttribute("href");
      $("lyricsText").textContent = task.reference_lyrics;
    }

    // run cards
    const container = $("runCards");
    const runs = Array.isArray(task.runs) ? task.runs : [];
    container.style.setProperty("--run-columns", String(Math.max(1, runs.length)));
    const template = $("runCardTemplate");
    const fragment = document.createDocumentFragment();
    for (const run of runs) {
      const card = template.content.firstElementChild.cloneNode(true);
      card.dataset.platform = run.platform || "";
      card.querySelector(".run-platform").textContent = run.platform || "";
      const badge = card.querySelector(".run-badge");
      badge.textContent = statusLabel(run.status);
      badge.className = "badge run-badge " + badgeClass(run.status);
      card.querySelector(".run-stage").textContent = run.stage || "—";
      card.querySelector(".run-message").textContent = run.message ? withBrowser(run.message) : "—";
      card.querySelector(".run-discovered").textContent = formatNumber(run.discovered_count);
      card.querySelector(".run-verified").textContent = formatNumber(run.verified_count);
      card.querySelector(".run-qualified").textContent = formatNumber(run.qualified_count);
      card.querySelector(".run-error").textContent = run.error_message ? withBrowser(run.error_message) : "";
      fragment.appendChild(card);
    }
    container.replaceChildren(fragment);
  }

  // ------------------------------------------------------------------ steering actions
  async function runTaskAction(button, check, perform) {
    const task = selectedTask();
    if (!task || !check(task)) {
      renderSelectedTask();
      return;
    }
    button.disabled = true;
    try {
      await perform(task);
    } catch (err) {
      button.disabled = false;
      showError(err);
    }
  }

  function bindTaskActions() {
    $("manualCompleteButton").addEventListener("click", (event) =>
      runTaskAction(event.currentTarget, (t) => t.douyin_discovery_source === "manual_chrome", async (task) => {
        await postJson(`/api/tasks/${task.id}/manual-discovery-complete`);
        state.manualAdvanceRequested = true;
        $("manualCompleteButton").hidden = true;
        setFeedback(`已结束手动滚动，正在校验 #${task.id} 捕获的视频`, "ok");
        await loadAll(true);
      })
    );
    $("pauseButton").addEventListener("click", (event) =>
      runTaskAction(event.currentTarget, (t) => t.status === "queued" || t.status === "running", async (task) => {
        await postJson(`/api/tasks/${task.id}/pause`);
        setFeedback(`已暂停 #${task.id}《${task.song}》`, "ok");
        await loadAll(true);
      })
    );
    $("resumeButton").addEventListener("click", (event) =>
      runTaskAction(event.currentTarget, (t) => t.status === "paused", async (task) => {
        await postJson(`/api/tasks/${task.id}/resume`);
        setFeedback(`已继续 #${task.id}《${task.song}》`, "ok");
        await loadAll(true);
      })
    );
    $("stopButton").addEventListener("click", (event) =>
      runTaskAction(event.currentTarget, (t) => !isTerminal(t.status) && t.status !== "cancelling", async (task) => {
        if (!window.confirm(`停止 #${task.id}《${task.song}》的所有平台采集？已保存的证据会保留。`)) {
          $("stopButton").disabled = false;
          return;
        }
        await postJson(`/api/tasks/${task.id}/stop`);
        setFeedback(`已请求停止 #${task.id}《${task.song}》`, "ok");
        await loadAll(true);
      })
    );
    $("deleteButton").addEventListener("click", (event) =>
      runTaskAction(event.currentTarget, (t) => isTerminal(t.status), async (task) => {
        if (!window.confirm(`删除历史任务 #${task.id}《${task.song}》？已采集的证据记录会保留。`)) {
          $("deleteButton").disabled = false;
          return;
        }
        setFeedback(`正在删除历史任务 #${task.id}`);
        await postJson(`/api/tasks/${task.id}/delete`, {}, 30000);
        state.selectedEvidence.clear();
        setFeedback(`已删除历史任务 #${task.id}`, "ok");
        await loadAll(true);
      })
    );
  }

  // ------------------------------------------------------------------ comments
  async function loadComments() {
    if (state.taskId == null) {
      state.comments = [];
      state.commentJob = null;
      state.commentSummary = null;
      return;
    }
    try {
      const answer = await request(`/api/tasks/${encodeURIComponent(state.taskId)}/comments`);
      state.comments = Array.isArray(answer.comments) ? answer.comments : [];
      state.commentSummary = answer.summary || null;
      state.commentJob = answer.job || null;
      state.commentsLoaded = true;
    } catch (err) {
      if (err.status !== 501) throw err;
      state.unavailable.add("comments");
      state.comments = [];
      state.commentSummary = null;
      state.commentJob = null;
      state.commentsLoaded = true;
    }
  }

  function renderCommentProgress() {
    const job = state.commentJob;
    const wrap = $("commentProgressWrap");
    const running = !!(job && job.status === "running");
    wrap.hidden = !running;
    if (!state.unavailable.has("comments")) $("collectCommentsButton").disabled = running;
    if (!running) return;
    const total = Number(job.total);
    const current = Number(job.current) || 0;
    const bar = $("commentProgress");
    bar.max = Math.max(1, Number.isFinite(total) ? total : 0);
    bar.value = Math.min(current, bar.max);
    $("commentProgressLabel").textContent = Number.isFinite(total) && total > 0
      ? `${job.message || "正在收集评论"} · ${current}/${total}`
      : job.message || "正在收集评论…";
  }

  function renderComments() {
    renderCommentProgress();
    const summaryEl = $("commentSummary");
    const lists = $("commentLists");
    const rows = state.comments || [];
    const summary = state.commentSummary || {};
    const total = summary.total != null ? Number(summary.total) : rows.length;
    const job = state.commentJob;
    let text;
    if (total) {
      const bySource = summary.by_source && typeof summary.by_source === "object" ? summary.by_source : null;
      const count = (source) => (bySource ? Number(bySource[source]) || 0 : rows.filter((r) => r.source === source).length);
      text = `已保存 ${total} 条；抖音 ${count("抖音")} 条，网易云 ${count("网易云")} 条，汽水 ${count("汽水")} 条；当前展示 ${rows.length} 条，每个来源最多展示 100 条，按点赞数降序`;
    } else {
      text = "尚未收集评论";
    }
    if (job && job.status !== "running") {
      const errors = Array.isArray(job.errors) ? job.errors.filter(Boolean) : [];
      text += errors.length ? `；收集遇到问题：${errors.join("；")}` : "；评论收集完成";
    }
    summaryEl.textContent = text;

    if (!state.commentsLoaded) {
      lists.innerHTML = '<p class="muted">选择任务后收集评论。</p>';
      return;
    }
    const parts = [];
    for (const source of COMMENT_SOURCES) {
      const group = rows.filter((r) => r.source === source);
      if (!group.length) continue;
      const items = group
        .map((r) => {
          const meta = `${escapeHtml(r.author || "匿名")} · 👍 ${escapeHtml(formatNumber(r.likes || 0))} · 回复 ${escapeHtml(formatNumber(r.replies || 0))}` +
            (r.published_at ? ` · ${escapeHtml(r.published_at)}` : "");
          return `<li><p class="comment-content">${escapeHtml(r.content)}</p><p class="comment-meta">${meta}</p></li>`;
        })
        .join("");
      const open = source === "抖音" ? " open" : "";
      parts.push(`<details class="comment-group"${open}><summary>${COMMENT_GROUP_TITLES[source]}（${group.length} 条）</summary><ol>${items}</ol></details>`);
    }
    lists.innerHTML = parts.length ? parts.join("") : '<p class="muted">尚未收集评论。</p>';
  }

  async function collectComments() {
    const task = selectedTask();
    if (!task) {
      setFeedback("请先选择任务", "error");
      return;
    }
    let sources = parseList(task.comment_sources).map((s) => String(s).trim()).filter(Boolean);
    if (!sources.length) sources = ["抖音", "网易云"];
    const button = $("collectCommentsButton");
    button.disabled = true;
    const taskId = task.id;
    try {
      setFeedback(`正在后台收集${sources.join("、")}高赞评论…`);
      const answer = await postJson(`/api/tasks/${taskId}/comments/collect`, { sources });
      let job = answer.job;
      if (!job || !job.job_id) throw new Error("评论收集未能启动");
      if (String(state.taskId) === String(taskId)) {
        state.commentJob = job;
        renderCommentProgress();
      }
      while (job.status === "running") {
        await sleep(1200);
        const status = await request(`/api/comments/collect/jobs/${encodeURIComponent(job.job_id)}`);
        if (!status.job) throw new Error("无法读取评论收集状态，请刷新后查看已保存评论");
        job = status.job;
        if (job.status === "running") {
          if (String(state.taskId) === String(taskId)) {
            state.commentJob = job;
            renderCommentProgress();
          }
          setFeedback(`正在后台收集${sources.join("、")}高赞评论…`);
        }
      }
      if (String(state.taskId) !== String(taskId)) return;
      state.commentJob = job;
      $("commentProgressWrap").hidden = true;
      await loadComments();
      renderComments();
      const errors = Array.isArray(job.errors) ? job.errors.filter(Boolean) : [];
      if (job.status === "failed") {
        setFeedback(`评论收集失败：${errors[0] || "未返回错误详情"}`, "error");
      } else {
        let text = `评论收集完成，已新增或更新 ${job.collected || 0} 条`;
        if (errors.length) text += `；${errors[0]}`;
        setFeedback(text, job.status === "completed" ? "ok" : "error");
      }
    } catch (err) {
      handleFeatureError("comments", err);
    } finally {
      if (!state.unavailable.has("comments")) {
        button.disabled = !!(state.commentJob && state.commentJob.status === "running");
      }
    }
  }

  // ------------------------------------------------------------------ results: statistics, history summary
  function renderStats() {
    const stats = (state.dashboard && state.dashboard.stats) || {};
    document.querySelectorAll("#stats [data-stat]").forEach((el) => {
      const value = stats[el.dataset.stat];
      el.textContent = formatNumber(value == null ? 0 : value);
    });
  }

  function historyPlatforms() {
    const history = (state.dashboard && state.dashboard.platform_history) || {};
    if (state.platform === "all") return Object.keys(history);
    return [state.platform];
  }

  function renderHistorySummary() {
    const history = (state.dashboard && state.dashboard.platform_history) || {};
    const platforms = historyPlatforms();
    const label = state.platform === "all" ? "所有平台" : state.platform;
    $("historyHeading").textContent = `${label}历史对照`;
    let baseline = 0, newCount = 0, historical = 0, newPiracy = 0;
    const notLoaded = [];
    for (const platform of platforms) {
      const entry = history[platform];
      if (!entry) continue;
      baseline += Number(entry.baseline_count) || 0;
      newCount += Number(entry.new_count) || 0;
      historical += Number(entry.historical_count) || 0;
      newPiracy += Number(entry.new_piracy_count) || 0;
      if (!entry.loaded) notLoaded.push(platform);
    }
    let hint = baseline > 0 ? `以 ${formatNumber(baseline)} 条历史链接为基线` : "尚未导入历史链接，可在“更多操作 → 导入”手动导入";
    if (notLoaded.length) hint += ` · ${notLoaded.join("、")}历史库未加载`;
    $("historyHint").textContent = hint;
    const values = { all: newCount + historical, new_piracy: newPiracy, new: newCount, historical };
    const current = $("historyFilter").value;
    document.querySelectorAll("#historyCards [data-history]").forEach((card) => {
      card.querySelector("strong").textContent = formatNumber(values[card.dataset.history]);
      card.setAttribute("aria-pressed", card.dataset.history === current ? "true" : "false");
    });
  }

  // ------------------------------------------------------------------ results: evidence table
  function filteredEvidence() {
    const rows = (state.dashboard && Array.isArray(state.dashboard.evidence)) ? state.dashboard.evidence : [];
    const threshold = $("thresholdFilter").value;
    const piracy = $("piracyFilter").value;
    const historyValue = $("historyFilter").value;
    const review = $("reviewFilter").value;
    return rows.filter((row) => {
      if (state.platform !== "all" && row.platform !== state.platform) return false;
      if (threshold === "qualified" && Number(row.qualified) !== 1) return false;
      if (threshold === "unqualified" && Number(row.qualified) === 1) return false;
      if (piracy !== "all" && row.piracy_status !== piracy) return false;
      if (historyValue !== "all") {
        const status = row.history_status || row.douyin_history_status || "";
        if (historyValue === "new_piracy") {
          if (!(status === "new" && row.piracy_status === "是")) return false;
        } else if (status !== historyValue) return false;
      }
      if (review !== "all" && row.review_status !== review) return false;
      return true;
    });
  }

  function rowTitle(row) {
    return row.display_title || row.title || row.song_title || "";
  }

  function metricValue(value) {
    return escapeHtml(formatNumber(value));
  }

  // The basis list of one row; built when its section is opened.
  function evidenceDetailsHtml(row) {
    const title = rowTitle(row);
    const details = [];
    const add = (label, value) => {
      if (value !== undefined && value !== null && value !== "") details.push(`<dd>${label ? escapeHtml(label) + "：" : ""}${escapeHtml(value)}</dd>`);
    };
    add("证据等级", row.evidence_level);
    add("匹配依据", row.match_basis);
    add("盗版依据", row.piracy_basis);
    add("规则", row.rule);
    add("平台 ID", row.platform_id);
    if (row.song_title && row.song_title !== title) details.push(`<dd>监测歌名：${escapeHtml(row.song_title)}</dd>`);
    if (MUSIC_PLATFORMS.has(row.platform)) {
      const percent = Number(row.lyric_similarity_percent);
      const hasPercent = row.lyric_similarity_percent !== null && row.lyric_similarity_percent !== undefined &&
        row.lyric_similarity_percent !== "" && Number.isFinite(percent);
      let lyric = `连续雷同度：${hasPercent ? percent.toFixed(1) + "%" : "—"}`;
      if (row.lyric_longest_chars != null && row.lyric_longest_chars !== "" && row.lyric_reference_chars != null && row.lyric_reference_chars !== "") {
        lyric += ` · 最长连续 ${row.lyric_longest_chars}/${row.lyric_reference_chars} 字`;
      }
      details.push(`<dd class="lyric-block">歌词：${escapeHtml(row.lyric_status || "未核验")}<br>${escapeHtml(lyric)}</dd>`);
    }
    return `<dl>${details.join("")}</dl>`;
  }

  function evidenceRowHtml(row) {
    const id = row.id == null ? "" : String(row.id);
    const title = rowTitle(row);
    const isDouyin = row.platform === "抖音";
    const selected = state.selectedEvidence.has(id);
    const classes = [];
    if (row.piracy_status === "是") classes.push("row-piracy");
    else if (row.review_status === "待复核") classes.push("row-pending");
    if (selected) classes.push("row-selected");

    const displayedArtist = row.display_artist || row.artist || row.target_artist || "";
    let artistLine;
    if (isDouyin) {
      const parts = [`监测歌手：${displayedArtist}`];
      if (row.artist && row.artist !== displayedArtist) parts.push(`原声账号：${row.artist}`);
      if (row.douyin_blogger_name) parts.push(`博主：${row.douyin_blogger_name}`);
      artistLine = parts.join(" · ");
    } else {
      artistLine = displayedArtist;
    }
    const album = row.album ? `<div class="work-sub">专辑：${escapeHtml(row.album)}</div>` : "";

    const links = [];
    if (row.url) {
      links.push(`<a href="${escapeHtml(row.url)}" target="_blank" rel="noopener noreferrer" data-official data-platform="${escapeHtml(row.platform)}">打开官方详情</a>`);
    }
    if (isDouyin && row.qishui_url) {
      links.push(`<a href="${escapeHtml(row.qishui_url)}" target="_blank" rel="noopener noreferrer">汽水挂链 ↗</a>`);
    }

    const historyStatus = row.history_status || row.douyin_history_status || "";
    const historyLabel = row.history_label || row.douyin_history_label || "";
    const historyClass = { new: "badge-green", historical: "badge-grey", unknown: "badge-amber" }[historyStatus] || "badge-grey";
    const piracyClass = { 是: "badge-red", 否: "badge-teal", 待复核: "badge-amber" }[row.piracy_status] || "badge-grey";
    const badges = [];
    if (historyLabel) badges.push(`<span class="badge ${historyClass}">${escapeHtml(historyLabel)}</span>`);
    badges.push(`<span class="badge ${piracyClass}">${escapeHtml(piracyLabel(row.piracy_status))}</span>`);

    const collects = row.platform === "汽水" && (row.collects == null || row.collects === "") ? 0 : row.collects;
    let metrics = `<span>赞 ${metricValue(row.likes)}</span><span>评 ${metricValue(row.comments)}</span><span>藏 ${metricValue(collects)}</span><span>使用 ${metricValue(row.uses)}</span>`;
    if (isDouyin) metrics += `<span class="metric-date">${escapeHtml(row.published_at || "日期待核验")}</span>`;

    const qualified = Number(row.qualified) === 1;
    const open = state.openDetails.has(id);

    const reviewClass = { 已确认: "badge-teal", 已忽略: "badge-grey", 待复核: "badge-amber" }[row.review_status] || "badge-grey";

    return `<tr data-id="${escapeHtml(id)}" class="${classes.join(" ")}">` +
      `<td class="col-select"><input type="checkbox" class="row-select" aria-label="选择 ${escapeHtml(title || row.song_title || "")}"${selected ? " checked" : ""}></td>` +
      `<td><div class="work-title">${escapeHtml(title)}</div><div class="work-sub">${escapeHtml(artistLine)}</div>${album}</td>` +
      `<td><div class="platform-label platform-${escapeHtml(row.platform)}">${escapeHtml(row.platform)}</div><div class="cell-links">${links.join("")}</div></td>` +
      `<td><div class="cell-badges">${badges.join("")}</div></td>` +
      `<td><div class="metrics">${metrics}</div></td>` +
      `<td class="details-cell"><span class="badge ${qualified ? "badge-teal" : "badge-grey"}">${qualified ? "达到阈值" : "未达阈值"}</span>` +
      `<button type="button" class="details-toggle" data-details="${escapeHtml(id)}" aria-expanded="${open}">查看依据</button>` +
      `<div class="details-body"${open ? "" : " hidden"}>${open ? evidenceDetailsHtml(row) : ""}</div></td>` +
      `<td><div class="review-cell"><span class="badge ${reviewClass}">${escapeHtml(row.review_status || "")}</span>` +
      `<div class="review-buttons"><button type="button" class="btn btn-secondary btn-small" data-review="已确认">确认</button>` +
      `<button type="button" class="btn btn-secondary btn-small" data-review="已忽略">忽略</button></div></div></td>` +
      `</tr>`;
  }

  // The table is rebuilt only when its rows or filters changed: polling reloads
  // every 2 s and a task can hold thousands of rows.
  let renderedEvidenceKey = null;

  function evidenceKey() {
    const rows = (state.dashboard && state.dashboard.evidence) || [];
    const parts = [state.platform, $("thresholdFilter").value, $("piracyFilter").value,
      $("historyFilter").value, $("reviewFilter").value, rows.length];
    for (const r of rows) {
      parts.push(`${r.id}|${r.updated_at}|${r.review_status}|${r.piracy_status}|${r.qualified}|` +
        `${r.history_status || r.douyin_history_status || ""}|${r.history_label || r.douyin_history_label || ""}`);
    }
    return parts.join("\n");
  }

  const EVIDENCE_FIRST_SLICE = 150;
  const EVIDENCE_SLICE = 400;
  let evidenceGeneration = 0;

  function renderEvidence() {
    const key = evidenceKey();
    if (key === renderedEvidenceKey) {
      updateSelectionControls();
      updateExportLinks();
      return;
    }
    renderedEvidenceKey = key;
    const rows = filteredEvidence();
    state.visibleEvidence = rows;
    const shownIds = new Set(rows.map((r) => (r.id == null ? "" : String(r.id))));
    for (const id of Array.from(state.selectedEvidence)) if (!shownIds.has(id)) state.selectedEvidence.delete(id);
    // The first rows go in at once; the rest follow in slices so the page stays
    // responsive with thousands of rows. A newer redraw abandons older slices.
    const generation = ++evidenceGeneration;
    const body = $("evidenceBody");
    body.innerHTML = rows.slice(0, EVIDENCE_FIRST_SLICE).map(evidenceRowHtml).join("");
    let next = EVIDENCE_FIRST_SLICE;
    const appendSlice = () => {
      if (generation !== evidenceGeneration || next >= rows.length) return;
      body.insertAdjacentHTML("beforeend", rows.slice(next, next + EVIDENCE_SLICE).map(evidenceRowHtml).join(""));
      next += EVIDENCE_SLICE;
      if (next < rows.length) setTimeout(appendSlice, 0);
    };
    if (next < rows.length) setTimeout(appendSlice, 0);
    $("emptyState").hidden = rows.length > 0;
    $("evidenceTable").hidden = rows.length === 0;
    const chipText = state.platform === "all" ? "" : ` · ${PLATFORM_CHIP_LABELS[state.platform] || state.platform}`;
    $("resultCount").textContent = `${formatNumber(rows.length)} 条结果${chipText}`;
    updateSelectionControls();
    updateExportLinks();
  }

  function updateSelectionControls() {
    const shown = state.visibleEvidence.length;
    const count = state.selectedEvidence.size;
    const all = $("selectAllEvidence");
    all.disabled = shown === 0;
    all.checked = shown > 0 && count === shown;
    all.indeterminate = count > 0 && count < shown;
    const confirmButton = $("confirmSelectedButton");
    const ignoreButton = $("ignoreSelectedButton");
    confirmButton.disabled = count === 0;
    ignoreButton.disabled = count === 0;
    confirmButton.textContent = count ? `确认所选（${count}）` : "确认所选";
    ignoreButton.textContent = count ? `忽略所选（${count}）` : "忽略所选";
    document.querySelectorAll("#evidenceBody tr[data-id]").forEach((tr) => {
      const on = state.selectedEvidence.has(tr.dataset.id);
      tr.classList.toggle("row-selected", on);
      const box = tr.querySelector(".row-select");
      if (box) box.checked = on;
    });
  }

  function exportHref() {
    const params = new URLSearchParams();
    if (state.taskId != null) params.set("task_id", String(state.taskId));
    const review = $("reviewFilter").value;
    if (review !== "all") params.set("review_status", review);
    if ($("thresholdFilter").value === "qualified") params.set("qualified_only", "1");
    const historyValue = $("historyFilter").value;
    if (historyValue !== "all") params.set("history_status", historyValue);
    const query = params.toString();
    return "/api/export.xlsx" + (query ? "?" + query : "");
  }

  function updateExportLinks() {
    const href = exportHref();
    const tip = $("thresholdFilter").value === "qualified"
      ? "导出当前歌曲：仅导出达到阈值的链接，评论在独立子表"
      : "导出当前歌曲：链接和已收集评论";
    for (const id of ["exportCurrentLink", "menuExportCurrent"]) {
      const link = $(id);
      link.setAttribute("href", href);
      if (!isUnavailable(link)) link.title = tip;
    }
  }

  async function reviewEvidence(ids, status) {
    const clean = Array.from(new Set(ids.map((v) => String(v)).filter((v) => v !== "")));
    if (!clean.length) return;
    const confirmButton = $("confirmSelectedButton");
    const ignoreButton = $("ignoreSelectedButton");
    confirmButton.disabled = true;
    ignoreButton.disabled = true;
    try {
      const answer = await postJson("/api/evidence/review", { ids: clean.map((v) => (/^\d+$/.test(v) ? Number(v) : v)), review_status: status });
      state.selectedEvidence.clear();
      setFeedback(`已更新 ${answer.updated != null ? answer.updated : clean.length} 条审核状态`, "ok");
      await loadAll(true);
    } catch (err) {
      showError(err);
    } finally {
      updateSelectionControls();
    }
  }

  // ------------------------------------------------------------------ downloads and the desktop bridge
  function bridgeSave() {
    const candidates = [
      window.DesktopExports,
      window.desktopExports,
      window.pywebview && window.pywebview.api,
      window.quorvane,
    ];
    for (const candidate of candidates) {
      if (candidate && typeof candidate.save_export === "function") return candidate.save_export.bind(candidate);
    }
    return null;
  }

  async function saveEvidenceExport(url) {
    const save = bridgeSave();
    if (save) {
      setFeedback("正在生成并校验导出文件，完成后请选择保存位置…");
      try {
        const answer = (await save(url)) || {};
        if (answer.cancelled) {
          setFeedback("已取消保存");
          return;
        }
        if (!answer.ok) throw new Error(answer.error || "导出保存失败");
        setFeedback(`已保存导出文件：${answer.path}（${answer.bytes} 字节）`, "ok");
      } catch (err) {
        setFeedback((err && err.message) || "导出失败", "error");
      }
      return;
    }
    if (!(await checkDownload(url, "export"))) return;
    triggerDownload(url, "quorvane.xlsx");
  }

  function triggerDownload(url, filename) {
    const link = document.createElement("a");
    link.href = url;
    if (filename) link.download = filename;
    link.style.display = "none";
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  // A download that fails must say why instead of leaving the page on an error
  // body: ask the host first and report a refusal on the feedback line.
  async function checkDownload(url, feature) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 60000);
    try {
      const response = await fetch(url, { signal: controller.signal });
      if (response.ok) {
        controller.abort();
        return true;
      }
      let message = `请求失败（${response.status}）`;
      try {
        const data = JSON.parse(await response.text());
        if (data && data.error) message = String(data.error);
      } catch (_) {
        /* keep the status text */
      }
      if (response.status === 501 && feature) markUnavailable(feature);
      setFeedback(message, "error");
      return false;
    } catch (err) {
      if (controller.signal.aborted) {
        setFeedback("请求超时，请刷新状态后重试", "error");
      } else {
        setFeedback("无法连接本地服务，请刷新页面后重试", "error");
      }
      return false;
    } finally {
      clearTimeout(timer);
    }
  }

  function bindDownloadLink(id, feature, filename, onStart) {
    const link = $(id);
    link.addEventListener("click", async (event) => {
      if (event.defaultPrevented) return;
      event.preventDefault();
      if (isUnavailable(link)) {
        setFeedback(UNAVAILABLE_TEXT, "error");
        return;
      }
      const url = link.getAttribute("href");
      if (feature === "export" && bridgeSave()) {
        closeMenu();
        await saveEvidenceExport(url);
        return;
      }
      closeMenu();
      if (onStart) onStart();
      if (await checkDownload(url, feature)) triggerDownload(url, filename);
    });
  }

  // ------------------------------------------------------------------ new-monitoring form
  function setInputMode(mode) {
    state.inputMode = mode;
    document.querySelectorAll("[data-input-mode]").forEach((tab) => {
      const active = tab.dataset.inputMode === mode;
      tab.classList.toggle("active", active);
      tab.setAttribute("aria-selected", active ? "true" : "false");
    });
    $("singleInputs").hidden = mode !== "single";
    $("batchInputs").hidden = mode !== "batch";
    $("songInput").required = mode === "single";
    $("artistInput").required = mode === "single";
    updateSubmitLabel();
  }

  function batchLines() {
    return $("batchInput").value.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  }

  function updateSubmitLabel() {
    const button = $("submitButton");
    if (state.inputMode === "batch") {
      const n = batchLines().length;
      button.textContent = n > 1 ? `开始监测（${n} 首）` : "开始监测";
    } else {
      button.textContent = "开始监测";
    }
  }

  class FormError extends Error {}

  function parseBatch(text) {
    const lines = String(text || "").split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
    if (!lines.length) throw new FormError("至少填写一首歌曲");
    if (lines.length > MAX_BATCH_SONGS) throw new FormError("一次最多提交 20 首歌曲");
    const rows = [];
    const seen = new Set();
    lines.forEach((line, index) => {
      const n = index + 1;
      let fields;
      if (line.includes("\t")) fields = line.split("\t");
      else if (line.includes("||") || line.includes("｜｜")) fields = line.split(/\s*(?:\|\||｜｜)\s*/);
      else throw new FormError(`第 ${n} 行缺少分隔符，请从 WPS/Excel 按列粘贴，或用 || 分隔字段；单个 | 用于分隔多个歌手`);
      if (fields.length < 2 || fields.length > 4) throw new FormError(`第 ${n} 行应包含歌名、歌手、可选版本和可选歌词片段`);
      const [song, artist, version, lyric] = [0, 1, 2, 3].map((i) => String(fields[i] || "").trim());
      if (!song || !artist) throw new FormError(`第 ${n} 行缺少歌名或歌手`);
      if (lyric && effectiveChars(lyric) < 4) throw new FormError(`第 ${n} 行歌词片段至少需要 4 个有效字符`);
      const key = JSON.stringify([song, artist, version, lyric]);
      if (seen.has(key)) return;
      seen.add(key);
      rows.push({ song, artist, version, lyric_query: lyric });
    });
    return rows;
  }

  function checkedValues(name) {
    return Array.from(document.querySelectorAll(`input[name="${name}"]:checked`)).map((el) => el.value);
  }

  function applyDouyinControls() {
    const douyin = checkedValues("platform").includes("抖音");
    const source = $("douyinSource").value;
    $("douyinLoginButton").hidden = !douyin;
    $("douyinSourceField").hidden = !douyin;
    $("douyinTargetField").hidden = !douyin;
    const fixedTarget = source === "manual_chrome" || source === "mobile_doubao";
    $("douyinTarget").disabled = fixedTarget;
    $("douyinTargetField").classList.toggle("dimmed", fixedTarget);
    $("mobileLinksField").hidden = !(douyin && source === "mobile_doubao");
  }

  async function setMonitorMode(mode) {
    state.monitorMode = mode;
    $("existingSongField").hidden = mode !== "existing";
    if (mode !== "existing" || state.existingCatalogLoaded) return;
    try {
      const answer = await request("/api/weekly/douyin/catalog", {}, 30000);
      state.existingCatalog = Array.isArray(answer.songs) ? answer.songs : [];
      state.existingCatalogLoaded = true;
      const select = $("existingSongSelect");
      const options = ['<option value="">请选择歌曲</option>'];
      state.existingCatalog.forEach((song, i) => {
        const index = Number.isInteger(song.index) ? song.index : i;
        const label = `${index + 1}. ${song.song || ""} · ${song.artist || ""}` + (song.version ? ` · ${song.version}` : "");
        options.push(`<option value="${i}">${escapeHtml(label)}</option>`);
      });
      select.innerHTML = options.join("");
    } catch (err) {
      showError(err);
    }
  }

  function pickedCatalogSong() {
    const value = $("existingSongSelect").value;
    if (value === "") return null;
    return state.existingCatalog[Number(value)] || null;
  }

  function collectSongs() {
    if (state.monitorMode === "existing") {
      const song = pickedCatalogSong();
      return [{
        song: song ? String(song.song || "").trim() : "",
        artist: song ? String(song.artist || "").trim() : "",
        version: song ? String(song.version || "").trim() : "",
        lyric_query: "",
        reference_lyrics: "",
      }];
    }
    if (state.inputMode === "batch") return parseBatch($("batchInput").value);
    return [{
      song: $("songInput").value.trim(),
      artist: $("artistInput").value.trim(),
      version: $("versionInput").value.trim(),
      lyric_query: $("lyricQueryInput").value.trim(),
      reference_lyrics: $("referenceLyricsInput").value.trim(),
    }];
  }

  function checkSubmission(songs, platforms, options) {
    if (!platforms.length || songs.some((s) => !s.song || !s.artist)) return "歌名、歌手和至少一个平台为必填项";
    if (songs.some((s) => s.reference_lyrics && effectiveChars(s.reference_lyrics) < 20)) return "参考全曲歌词至少需要 20 个有效字符";
    if (options.qishuiUrls) {
      if (!platforms.includes("汽水")) return "汽水官方链接导入需要选择汽水音乐平台";
      if (songs.length > 1) return "汽水官方链接导入一次只能提交一首歌曲";
    }
    if (options.source === "mobile_doubao") {
      if (!platforms.includes("抖音")) return "手机豆包链接导入需要选择抖音平台";
      if (songs.length > 1) return "手机豆包链接导入一次只能提交一首歌曲";
      if (!options.douyinUrls) return "请粘贴至少一条抖音视频链接或分享链接";
    }
    if (options.source === "manual_chrome" && !platforms.includes("抖音")) return "Chrome 手动滚动需要选择抖音平台";
    return "";
  }

  function lyricsSummary(qq) {
    if (!qq || !qq.enabled) return "";
    const parts = [];
    if (Number(qq.fetched)) parts.push(`QQ 正版歌词 ${qq.fetched} 首已获取`);
    if (Number(qq.skipped_manual)) parts.push(`${qq.skipped_manual} 首保留手工歌词`);
    if (Number(qq.failed)) parts.push(`${qq.failed} 首未获取，已继续普通搜索`);
    return parts.join("；");
  }

  // The browser's own checks (required fields, number range and step, lengths)
  // come first. A field that is hidden at the moment cannot show the browser's
  // bubble, so its message goes to the feedback line instead of nowhere.
  function browserValidationPasses() {
    const form = $("monitorForm");
    if (form.checkValidity()) return true;
    const invalid = form.querySelector("input:invalid, textarea:invalid, select:invalid");
    if (invalid && invalid.offsetParent !== null) {
      invalid.reportValidity();
    } else if (invalid) {
      const label = invalid.closest(".field") && invalid.closest(".field").querySelector(".label");
      setFeedback(`${label ? label.textContent.trim() + "：" : ""}${invalid.validationMessage}`, "error");
    }
    return false;
  }

  async function submitMonitor(event) {
    event.preventDefault();
    if (!browserValidationPasses()) return;
    const platforms = checkedValues("platform");
    let songs;
    try {
      songs = collectSongs();
    } catch (err) {
      setFeedback(err.message, "error");
      return;
    }
    // Qishui links belong to the single-song inputs, which stay filled in whatever mode is shown.
    const qishuiUrls = $("qishuiUrlsInput").value.trim();
    const douyinUrls = $("douyinImportUrls").value.trim();
    const source = $("douyinSource").value;
    const autoQq = $("autoQqLyrics").checked;
    const problem = checkSubmission(songs, platforms, { qishuiUrls, douyinUrls, source });
    if (problem) {
      setFeedback(problem, "error");
      return;
    }
    const button = $("submitButton");
    button.disabled = true;
    setFeedback(autoQq ? `正在获取正版歌词并创建 ${songs.length} 个任务` : `正在创建 ${songs.length} 个任务`);
    const batchRows = state.monitorMode !== "existing" && state.inputMode === "batch";
    const body = {
      songs: songs.map((s) => {
        const row = { song: s.song, artist: s.artist, version: s.version, lyric_query: s.lyric_query };
        if (!batchRows) row.reference_lyrics = s.reference_lyrics || "";
        return row;
      }),
      platforms,
      douyin_target_count: Number($("douyinTarget").value),
      search_mode: $("searchMode").value,
      douyin_discovery_source: source,
      douyin_import_urls: douyinUrls,
      douyin_import_recheck: $("douyinImportRecheck").checked,
      qishui_import_urls: qishuiUrls,
      auto_qq_lyrics: autoQq,
      comment_sources: checkedValues("commentSource"),
    };
    try {
      const answer = await postJson("/api/tasks", body, autoQq ? 120000 : 15000);
      state.taskId = answer.task_id != null ? answer.task_id : state.taskId;
      state.selectedEvidence.clear();
      const summary = lyricsSummary(answer.qq_lyrics);
      const prefix = summary ? summary + "；" : "";
      if (qishuiUrls) {
        setResultFilters("汽水");
        const verb = answer.qishui_import_appended ? "叠加到" : "创建";
        let text = `已${verb}任务 #${answer.task_id}：新增 ${answer.qishui_import_added || 0} 条汽水官方链接`;
        if (Number(answer.qishui_import_duplicates)) text += `，已忽略 ${answer.qishui_import_duplicates} 条重复链接`;
        setFeedback(text + "，正在校验详情", "ok");
      } else if (source === "mobile_doubao") {
        setResultFilters("all");
        const added = Number(answer.mobile_import_added) || 0;
        const rerun = Array.isArray(answer.mobile_import_rerun_platforms) ? answer.mobile_import_rerun_platforms : [];
        if (added) {
          const verb = answer.mobile_import_appended ? "叠加到" : "创建";
          let text = `已${verb}任务 #${answer.task_id}：新增 ${added} 条抖音链接`;
          if (Number(answer.mobile_import_duplicates)) text += `，已忽略 ${answer.mobile_import_duplicates} 条重复链接`;
          setFeedback(text, "ok");
        } else if (rerun.length) {
          setFeedback(answer.mobile_import_full_recheck
            ? `任务 #${answer.task_id} 正在重新核验${rerun.join("、")}`
            : `链接已存在，任务 #${answer.task_id} 正在重新核验抖音`, "ok");
        } else {
          setFeedback(`任务 #${answer.task_id} 未能启动，请刷新后重试`, "error");
        }
      } else if (source === "manual_chrome") {
        state.manualQueueIds = Array.isArray(answer.task_ids) ? answer.task_ids.slice() : [];
        setFeedback(`${prefix}已提交 ${answer.count || 0} 首手动采集队列；正在打开第一首，滚动后点击“完成手动采集”进入下一首`, "ok");
      } else {
        const count = Number(answer.count) || 0;
        setFeedback(prefix + (count > 1 ? `已启动 ${count} 首歌曲；抖音将依次执行` : `任务 #${answer.task_id} 已启动`), "ok");
      }
      await loadAll(true);
    } catch (err) {
      showError(err);
    } finally {
      button.disabled = false;
    }
  }

  function setResultFilters(platform) {
    state.platform = platform;
    $("thresholdFilter").value = "all";
    document.querySelectorAll("#platformChips .chip").forEach((chip) => {
      const active = chip.dataset.platform === platform;
      chip.classList.toggle("active", active);
      chip.setAttribute("aria-pressed", active ? "true" : "false");
    });
  }

  // ------------------------------------------------------------------ dialogs
  function openDialog(dialog) {
    if (dialog.open) return false;
    dialog.showModal();
    return true;
  }

  function bindDialogClosers() {
    document.querySelectorAll("dialog.modal").forEach((dialog) => {
      dialog.addEventListener("click", (event) => {
        if (event.target.closest("[data-close]")) dialog.close();
      });
    });
  }

  // Release notes
  function renderReleaseNotes() {
    const body = $("releaseNotesBody");
    if (!releaseNotes.releases.length) {
      body.innerHTML = '<p class="muted">暂无更新记录。</p>';
      return;
    }
    body.innerHTML = releaseNotes.releases
      .map((r) => {
        const items = Array.isArray(r.items) ? r.items.map((i) => `<li>${escapeHtml(i)}</li>`).join("") : "";
        return `<article class="release"><div class="release-head"><strong>v${escapeHtml(r.version)} ${escapeHtml(r.title || "")}</strong><span class="muted">${escapeHtml(r.date || "")}</span></div><ul>${items}</ul></article>`;
      })
      .join("");
  }

  function openReleaseNotes() {
    const dialog = $("releaseNotesDialog");
    renderReleaseNotes();
    openDialog(dialog);
    return new Promise((resolve) => dialog.addEventListener("close", resolve, { once: true }));
  }

  // Update check
  async function checkUpdates(silent) {
    const dialog = $("updatesDialog");
    const body = $("updatesBody");
    if (!silent) {
      closeMenu();
      body.innerHTML = '<p class="muted">正在检查更新…</p>';
      openDialog(dialog);
    }
    try {
      const answer = await request("/api/updates/check", {}, 12000);
      if (answer.ok === false) throw new Error(answer.message || "更新服务器暂不可用");
      if (!answer.available) {
        if (!silent) body.innerHTML = `<p>当前已是最新版本（v${escapeHtml(answer.current_version || "")}）。</p>`;
        return;
      }
      let html = `<p><strong>发现新版本 v${escapeHtml(answer.latest_version)}（当前 v${escapeHtml(answer.current_version)}）${answer.date ? " · " + escapeHtml(answer.date) : ""}</strong></p>`;
      if (answer.title) html += `<p>${escapeHtml(answer.title)}</p>`;
      if (Array.isArray(answer.items) && answer.items.length) html += `<ul class="update-items">${answer.items.map((i) => `<li>${escapeHtml(i)}</li>`).join("")}</ul>`;
      if (answer.package && answer.package.url) {
        html += `<p><a class="btn btn-primary" href="${escapeHtml(answer.package.url)}" target="_blank" rel="noopener noreferrer">下载 ${escapeHtml(answer.platform || "")} 更新包</a></p>`;
        html += `<p class="mono muted">下载后核对 SHA-256：${escapeHtml(answer.package.sha256 || "")}</p>`;
      } else {
        html += "<p>此版本暂未提供适用于当前系统的安装包。</p>";
      }
      html += '<p class="hint">软件不会自动安装更新。下载后请退出软件，再运行安装包。</p>';
      body.innerHTML = html;
      openDialog(dialog);
    } catch (err) {
      if (err && err.status === 501) markUnavailable("updates");
      if (!silent) body.innerHTML = `<p class="error-text">检查失败：${escapeHtml(err.message)}</p>`;
    }
  }

  // Multi-song export
  function renderTaskPickList(container, countEl, selectAll, confirmButton, emptyText, limit) {
    const boxes = Array.from(container.querySelectorAll("input[type=checkbox]"));
    const ticked = boxes.filter((b) => b.checked).length;
    let text = `${ticked} / ${boxes.length} 首`;
    if (limit && ticked > limit) text += `（最多${limit}首）`;
    countEl.textContent = text;
    selectAll.checked = boxes.length > 0 && ticked === boxes.length;
    selectAll.indeterminate = ticked > 0 && ticked < boxes.length;
    confirmButton.disabled = ticked === 0 || (limit && ticked > limit);
    if (!boxes.length) container.innerHTML = `<p class="pick-empty">${emptyText}</p>`;
  }

  function openExportDialog() {
    closeMenu();
    const dialog = $("exportDialog");
    if (dialog.open) return;
    $("exportQualifiedOnly").checked = false;
    $("exportConfirm").textContent = "导出所选";
    const list = $("exportTaskList");
    list.innerHTML = taskPickRows();
    renderTaskPickList(list, $("exportCount"), $("exportSelectAll"), $("exportConfirm"), "暂无可导出的任务", 200);
    openDialog(dialog);
  }

  // Feishu connection
  function feishuDialogStatus(message) {
    const f = state.feishu || {};
    if (message) return message;
    if (f.connected) return f.account ? `已连接：${f.account}。` : "已连接飞书。";
    if (f.state === "needs_configuration") return "此电脑尚未配置飞书应用。请先填写 App ID 和 App Secret，保存后才能打开浏览器授权。";
    return f.message || "请连接具有该在线工作簿访问权限的飞书账号。";
  }

  function renderFeishuDialog(message) {
    const f = state.feishu || {};
    const needsConfig = f.state === "needs_configuration";
    const connected = !!f.connected;
    const pendingLink = state.feishuAuthorizationPending && String(state.feishuAuthorizationUrl).startsWith("https://");
    $("feishuStatusLine").textContent = feishuDialogStatus(message);
    $("feishuAppSection").hidden = !needsConfig;
    $("feishuTargetSection").hidden = needsConfig;
    $("feishuSaveTarget").disabled = needsConfig;
    const target = $("feishuTargetUrl");
    if (document.activeElement !== target) target.value = (f.target && f.target.url) || "";
    $("feishuSheetSection").hidden = !(connected && !needsConfig);
    const authorize = $("feishuAuthorize");
    authorize.hidden = connected || needsConfig;
    authorize.disabled = connected || needsConfig;
    const switchButton = $("feishuSwitch");
    switchButton.hidden = !(connected && !needsConfig);
    switchButton.disabled = !(connected && !needsConfig);
    const open = $("feishuOpenAuth");
    open.hidden = !pendingLink;
    if (pendingLink) open.href = state.feishuAuthorizationUrl;
    else open.removeAttribute("href");
    $("feishuCopyAuth").hidden = !pendingLink;
    const complete = $("feishuComplete");
    complete.hidden = !(pendingLink && !needsConfig);
    complete.disabled = !state.feishuAuthorizationPending;
  }

  async function openFeishu() {
    closeMenu();
    if (state.unavailable.has("feishu")) {
      setFeedback(UNAVAILABLE_TEXT, "error");
      return;
    }
    const dialog = $("feishuDialog");
    renderFeishuDialog("正在检查飞书连接状态");
    openDialog(dialog);
    try {
      state.feishu = await request("/api/feishu/status");
      renderFeishuControls();
      renderFeishuDialog();
      if (state.feishu.connected) readFeishuSheets(true).catch(() => {});
    } catch (err) {
      if (err.status === 501) markUnavailable("feishu");
      renderFeishuDialog(err.message);
    }
  }

  async function readFeishuSheets(quiet) {
    try {
      const answer = await request("/api/feishu/sheets", {}, 30000);
      const titles = (Array.isArray(answer.sheets) ? answer.sheets : []).map((sheet) => sheet.title || sheet.sheet_name || "");
      const mapping = answer.mapping || (state.feishu && state.feishu.target && state.feishu.target.sheet_mapping) || {};
      for (const platform of ["网易", "汽水", "抖音"]) {
        const select = $(`feishuSheet${platform}`);
        select.innerHTML = titles.map((t) => `<option value="${escapeHtml(t)}">${escapeHtml(t)}</option>`).join("");
        if (mapping[platform]) select.value = mapping[platform];
      }
    } catch (err) {
      if (!quiet) renderFeishuDialog(err.message);
      throw err;
    }
  }

  async function feishuAction(button, perform) {
    if (button) button.disabled = true;
    try {
      await perform();
    } catch (err) {
      renderFeishuDialog(err.message);
      if (button && button.id !== "feishuComplete") button.disabled = false;
      return;
    }
    if (button && button.id !== "feishuComplete" && button.id !== "feishuAuthorize" && button.id !== "feishuSwitch") button.disabled = false;
  }

  async function startFeishuAuthorization(switchAccount) {
    const button = switchAccount ? $("feishuSwitch") : $("feishuAuthorize");
    state.feishuAuthorizationPending = false;
    state.feishuAuthorizationUrl = "";
    await feishuAction(button, async () => {
      renderFeishuDialog(switchAccount ? "正在切换飞书账号" : "正在生成授权链接");
      const answer = await postJson(switchAccount ? "/api/feishu/authorize/switch" : "/api/feishu/authorize/start", {}, 30000);
      const auth = answer.authorization || {};
      if (auth.already_connected) {
        if (auth.status) state.feishu = auth.status;
        state.feishuAuthorizationPending = false;
        renderFeishuControls();
        renderFeishuDialog();
        return;
      }
      if (!auth.verification_url) throw new Error("飞书未返回授权链接");
      state.feishuAuthorizationPending = true;
      state.feishuAuthorizationUrl = String(auth.verification_url);
      let text;
      if (switchAccount) {
        text = auth.browser_opened
          ? "已在系统默认浏览器打开授权页。请切换至能编辑目标表格的账号，授权后回到这里点击“完成授权”。"
          : "系统未能自动打开浏览器，请点击“打开授权页”，切换账号并完成授权。";
      } else {
        text = auth.browser_opened
          ? "已在系统默认浏览器打开飞书授权页。完成授权后回到这里点击“完成授权”。"
          : "系统未能自动打开浏览器，请点击“打开授权页”。完成授权后回到这里点击“完成授权”。";
      }
      renderFeishuDialog(text);
      if (!auth.browser_opened) window.open(state.feishuAuthorizationUrl, "_blank", "noopener");
    });
    const connected = !!(state.feishu && state.feishu.connected);
    if (!switchAccount) button.disabled = connected;
    else button.disabled = !connected;
  }

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (_) {
      const area = document.createElement("textarea");
      area.value = text;
      area.readOnly = true;
      area.style.position = "fixed";
      area.style.opacity = "0";
      document.body.appendChild(area);
      area.select();
      let copied = false;
      try {
        copied = document.execCommand("copy");
      } catch (__) {
        copied = false;
      }
      area.remove();
      return copied;
    }
  }

  function bindFeishu() {
    $("feishuSaveConfig").addEventListener("click", (e) => {
      const appId = $("feishuAppId").value.trim();
      const secret = $("feishuAppSecret").value.trim();
      if (!appId || !secret) {
        renderFeishuDialog("请填写飞书应用的 App ID 和 App Secret。");
        return;
      }
      feishuAction(e.currentTarget, async () => {
        renderFeishuDialog("正在保存此电脑的飞书应用配置");
        const answer = await postJson("/api/feishu/configure", { app_id: appId, app_secret: secret }, 30000);
        $("feishuAppSecret").value = "";
        state.feishu = answer.status || { connected: false, state: "needs_authorization" };
        renderFeishuControls();
        renderFeishuDialog("飞书应用已配置。现在可在浏览器中授权。");
      });
    });
    $("feishuSaveTarget").addEventListener("click", (e) => {
      const url = $("feishuTargetUrl").value.trim();
      if (!url) {
        renderFeishuDialog("请填写目标在线表格链接。");
        return;
      }
      feishuAction(e.currentTarget, async () => {
        renderFeishuDialog("正在保存目标在线表格");
        const answer = await postJson("/api/feishu/target", { url });
        if (answer.status) state.feishu = answer.status;
        $("feishuTargetUrl").blur();
        renderFeishuDialog("目标在线表格已保存。");
      });
    });
    $("feishuReadSheets").addEventListener("click", (e) => feishuAction(e.currentTarget, () => readFeishuSheets(false)));
    $("feishuSaveMapping").addEventListener("click", (e) =>
      feishuAction(e.currentTarget, async () => {
        const mapping = { 网易: $("feishuSheet网易").value, 汽水: $("feishuSheet汽水").value, 抖音: $("feishuSheet抖音").value };
        const answer = await postJson("/api/feishu/sheets/mapping", { mapping });
        if (answer.target && state.feishu) state.feishu.target = answer.target;
        renderFeishuDialog("子表选择已保存");
      }));
    $("feishuCreateSheet").addEventListener("click", (e) => {
      const title = $("feishuNewSheet").value.trim();
      if (!title) return;
      feishuAction(e.currentTarget, async () => {
        await postJson("/api/feishu/sheets/create", { title });
        $("feishuNewSheet").value = "";
        await readFeishuSheets(false);
        renderFeishuDialog(`子表“${title}”已创建，请选择后保存`);
      });
    });
    $("feishuAuthorize").addEventListener("click", () => startFeishuAuthorization(false));
    $("feishuSwitch").addEventListener("click", () => startFeishuAuthorization(true));
    $("feishuCopyAuth").addEventListener("click", async () => {
      const copied = await copyText(state.feishuAuthorizationUrl);
      renderFeishuDialog(copied ? "授权链接已复制，请粘贴到任意浏览器中打开。" : "复制失败，请点击“打开授权页”。");
    });
    $("feishuComplete").addEventListener("click", (e) =>
      feishuAction(e.currentTarget, async () => {
        renderFeishuDialog("正在确认授权");
        const answer = await postJson("/api/feishu/authorize/complete", {}, 60000);
        state.feishu = answer.status || { connected: true, state: "connected", message: "已连接飞书" };
        state.feishuAuthorizationPending = false;
        state.feishuAuthorizationUrl = "";
        renderFeishuControls();
        renderFeishuDialog();
        setFeedback("飞书授权已完成", "ok");
      }));

    // Import selection
    const list = $("feishuImportTaskList");
    const redraw = () => renderTaskPickList(list, $("feishuImportCount"), $("feishuImportSelectAll"), $("feishuImportConfirm"), "暂无可导入的任务", 0);
    list.addEventListener("change", redraw);
    $("feishuImportSelectAll").addEventListener("change", (event) => {
      list.querySelectorAll("input[type=checkbox]").forEach((b) => { b.checked = event.target.checked; });
      redraw();
    });
    $("feishuImportConfirm").addEventListener("click", async () => {
      const ids = Array.from(list.querySelectorAll("input:checked")).map((b) => Number(b.value));
      if (!ids.length) return;
      const qualifiedOnly = $("feishuImportQualifiedOnly").checked;
      const confirmButton = $("feishuImportConfirm");
      confirmButton.disabled = true;
      $("menuFeishuImport").disabled = true;
      setFeedback(`正在启动 ${ids.length} 首歌曲的飞书导入（${qualifiedOnly ? "仅达到阈值" : "全部结果"}）`);
      try {
        const answer = await postJson("/api/feishu/sync", { task_ids: ids, qualified_only: qualifiedOnly }, 30000);
        state.feishuSyncJob = answer.job || null;
        state.feishuSyncAnnouncement = "";
        $("feishuImportDialog").close();
        renderFeishuControls();
        renderFeishuJobMessage();
        armFeishuPolling();
      } catch (err) {
        showError(err);
        renderFeishuControls();
        redraw();
      }
    });
  }

  function openFeishuImport() {
    closeMenu();
    if (!(state.feishu && state.feishu.connected)) {
      openFeishu();
      return;
    }
    const dialog = $("feishuImportDialog");
    if (dialog.open) return;
    $("feishuImportQualifiedOnly").checked = false;
    const list = $("feishuImportTaskList");
    list.innerHTML = taskPickRows();
    renderTaskPickList(list, $("feishuImportCount"), $("feishuImportSelectAll"), $("feishuImportConfirm"), "暂无可导入的任务", 0);
    openDialog(dialog);
  }

  function taskPickRows() {
    return state.tasks
      .map((t) => {
        const checked = String(t.id) === String(state.taskId) ? " checked" : "";
        return `<label class="pick-row"><input type="checkbox" value="${escapeHtml(t.id)}"${checked}><span>#${escapeHtml(t.id)} · ${escapeHtml(t.song)}<br><span class="muted">${escapeHtml(t.artist || "")}${t.version ? " · " + escapeHtml(t.version) : ""}</span></span><span class="muted">${escapeHtml(statusLabel(t.status))}</span></label>`;
      })
      .join("");
  }

  // Link history: import, resolution watch, records
  const historyView = { page: 1, pages: 1, selected: new Set(), rows: [], timer: null, job: null };

  function resolutionText(job) {
    if (!job || !Number(job.total)) return "";
    let text = `${job.running ? "正在后台解析" : "本轮解析结束"}：${job.processed || 0}/${job.total}，成功 ${job.resolved || 0}，失败 ${job.failed || 0}。`;
    if (Number(job.failed)) text += "失败链接保留在历史记录中，可查看原因并重试。";
    return text;
  }

  function showResolution(job) {
    historyView.job = job || null;
    $("platformHistoryJob").textContent = resolutionText(job);
    if ($("historyRecordsDialog").open) renderRecordsMessage();
  }

  function watchResolution(job) {
    clearTimeout(historyView.timer);
    historyView.timer = null;
    showResolution(job);
    if (!job || !job.running) return;
    historyView.timer = setTimeout(async () => {
      historyView.timer = null;
      try {
        const next = await request("/api/history/resolve/status");
        if ($("historyRecordsDialog").open) await loadRecords({ fromWatch: true });
        if (next.running) {
          watchResolution(next);
        } else {
          showResolution(next);
          loadAll(true).catch((err) => showError(err));
        }
      } catch (err) {
        $("platformHistoryJob").textContent = err.message;
      }
    }, 5000);
  }

  function openPlatformHistory() {
    closeMenu();
    const dialog = $("platformHistoryDialog");
    $("platformHistoryMessage").textContent = "";
    $("platformHistoryJob").textContent = resolutionText(historyView.job);
    $("platformHistoryIgnored").innerHTML = "";
    openDialog(dialog);
  }

  async function importPlatformHistory() {
    const file = $("platformHistoryFile").files[0];
    const message = $("platformHistoryMessage");
    if (!file) {
      message.textContent = "请选择历史链接表";
      return;
    }
    if (file.size > MAX_UPLOAD_BYTES) {
      message.textContent = "文件不能超过 20 MB";
      return;
    }
    const button = $("platformHistoryImport");
    button.disabled = true;
    message.textContent = "正在导入历史链接…";
    $("platformHistoryIgnored").innerHTML = "";
    try {
      const content = await readFileBase64(file);
      const answer = await postJson("/api/history/platforms/import",
        { filename: file.name, platform: $("platformHistoryPlatform").value, content_base64: content }, 60000);
      const counts = answer.platform_counts && typeof answer.platform_counts === "object" ? answer.platform_counts : {};
      const second = Object.entries(counts).map(([platform, count]) => `${platform}：${count} 条已可比对`).join(" · ");
      message.textContent = `可直接比对 ${answer.recognized || 0} 条，新增 ${answer.added || 0} 条，已有 ${answer.duplicates || 0} 条。` +
        `分享链接 ${answer.pending_count || 0} 条已保存待解析（本次新保存 ${answer.new_pending || 0} 条）。未采用 ${answer.ignored_links || 0} 个链接。` +
        (second ? `\n${second}` : "");
      const ignored = Array.isArray(answer.ignored_details) ? answer.ignored_details : [];
      if (ignored.length) {
        $("platformHistoryIgnored").innerHTML = `<details class="collapsible"><summary><span class="marker" aria-hidden="true"></span>查看未采用原因</summary><ul>` +
          ignored.map((i) => `<li>${escapeHtml(i.reason)}：${escapeHtml(i.url)}</li>`).join("") + "</ul></details>";
      }
      watchResolution(answer.job);
      await loadAll(true);
    } catch (err) {
      if (err && err.status === 501) markUnavailable("historyImport");
      message.textContent = (err && err.message) || "导入失败";
    } finally {
      button.disabled = false;
    }
  }

  function renderRecordsMessage(info) {
    const data = info || historyView.last || {};
    const job = historyView.job || data.job;
    let text = `共 ${data.all_count || 0} 条历史链接，当前筛选 ${data.total || 0} 条，待解析／失败 ${data.pending_count || 0} 条。`;
    const jobText = resolutionText(job);
    if (jobText) text += `\n${jobText}`;
    if (historyView.removedNote) text = `${historyView.removedNote}\n${text}`;
    $("recordsMessage").textContent = text;
    const running = !!(job && job.running);
    $("recordsStop").disabled = !running;
    $("recordsResolve").disabled = running || !Number(data.pending_count);
  }

  function renderRecordSelection() {
    const boxes = Array.from($("recordsBody").querySelectorAll("input[type=checkbox]"));
    const n = historyView.selected.size;
    const del = $("recordsDelete");
    del.disabled = n === 0;
    del.textContent = n ? `删除所选（${n}）` : "删除所选";
    const all = $("recordsSelectAll");
    const ticked = boxes.filter((b) => b.checked).length;
    all.checked = boxes.length > 0 && ticked === boxes.length;
    all.indeterminate = ticked > 0 && ticked < boxes.length;
    $("recordsConfirm").hidden = true;
  }

  async function loadRecords(options) {
    const opts = options || {};
    const params = new URLSearchParams({
      platform: $("recordsPlatform").value,
      status: $("recordsStatus").value,
      search: $("recordsSearch").value,
      page: String(historyView.page),
    });
    try {
      const data = await request(`/api/history/records?${params}`);
      historyView.last = data;
      historyView.page = Number(data.page) || 1;
      historyView.pages = Number(data.pages) || 1;
      historyView.rows = Array.isArray(data.records) ? data.records : [];
      const statusLabels = { ready: "已可比对", pending: "待解析", failed: "解析失败" };
      $("recordsBody").innerHTML = historyView.rows.map((r) => {
        const checked = historyView.selected.has(r.key) ? " checked" : "";
        const resolved = r.canonical_url && r.canonical_url !== r.url
          ? `<br><a href="${escapeHtml(r.canonical_url)}" target="_blank" rel="noopener noreferrer">已解析官方详情 ↗</a>` : "";
        return `<tr><td><input type="checkbox" value="${escapeHtml(r.key)}"${checked} aria-label="选择 ${escapeHtml(r.url || r.key)}"></td>` +
          `<td>${escapeHtml(r.platform)}<br><span class="muted">${escapeHtml(r.platform_id || "待取得歌曲/视频 ID")}</span></td>` +
          `<td><a href="${escapeHtml(r.url)}" target="_blank" rel="noopener noreferrer">${escapeHtml(r.url)}</a>${resolved}<br><span class="muted">${escapeHtml(r.source || "")} ${escapeHtml(r.imported_at || "")}</span></td>` +
          `<td>${escapeHtml(statusLabels[r.status] || "待解析")}${r.error ? `<br><span class="muted">${escapeHtml(r.error)}</span>` : ""}</td></tr>`;
      }).join("");
      $("recordsPageInfo").textContent = `${historyView.page} / ${historyView.pages} 页`;
      $("recordsPrev").disabled = historyView.page <= 1;
      $("recordsNext").disabled = historyView.page >= historyView.pages;
      if (!opts.fromWatch) historyView.job = data.job || historyView.job;
      renderRecordsMessage(data);
      renderRecordSelection();
      if (!opts.fromWatch && !opts.fromResolve && data.job && data.job.running) watchResolution(data.job);
    } catch (err) {
      if (err && err.status === 501) markUnavailable("historyImport");
      $("recordsMessage").textContent = err.message;
    }
  }

  function openHistoryRecords() {
    closeMenu();
    const dialog = $("historyRecordsDialog");
    historyView.page = 1;
    historyView.selected = new Set();
    historyView.removedNote = "";
    openDialog(dialog);
    loadRecords();
  }

  function bindHistory() {
    $("menuImportHistory").addEventListener("click", openPlatformHistory);
    $("platformHistoryImport").addEventListener("click", importPlatformHistory);
    $("menuHistoryRecords").addEventListener("click", openHistoryRecords);
    const reset = () => {
      historyView.page = 1;
      historyView.selected = new Set();
      loadRecords();
    };
    $("recordsPlatform").addEventListener("change", reset);
    $("recordsStatus").addEventListener("change", reset);
    let searchTimer = null;
    $("recordsSearch").addEventListener("input", () => {
      clearTimeout(searchTimer);
      searchTimer = setTimeout(reset, 300);
    });
    $("recordsRefresh").addEventListener("click", () => loadRecords());
    $("recordsPrev").addEventListener("click", () => { historyView.page -= 1; loadRecords(); });
    $("recordsNext").addEventListener("click", () => { historyView.page += 1; loadRecords(); });
    $("recordsBody").addEventListener("change", (event) => {
      const box = event.target;
      if (box.type !== "checkbox") return;
      if (box.checked) historyView.selected.add(box.value);
      else historyView.selected.delete(box.value);
      renderRecordSelection();
    });
    $("recordsSelectAll").addEventListener("change", (event) => {
      $("recordsBody").querySelectorAll("input[type=checkbox]").forEach((box) => {
        box.checked = event.target.checked;
        if (box.checked) historyView.selected.add(box.value);
        else historyView.selected.delete(box.value);
      });
      renderRecordSelection();
    });
    $("recordsDelete").addEventListener("click", () => { $("recordsConfirm").hidden = false; });
    $("recordsCancelDelete").addEventListener("click", () => { $("recordsConfirm").hidden = true; });
    $("recordsConfirmDelete").addEventListener("click", async () => {
      const keys = Array.from(historyView.selected);
      try {
        const answer = await postJson("/api/history/records/delete", { keys });
        historyView.selected = new Set();
        $("recordsConfirm").hidden = true;
        historyView.removedNote = `已删除 ${answer.removed || 0} 条所选历史记录。`;
        await loadRecords();
        await loadAll(true);
      } catch (err) {
        $("recordsMessage").textContent = err.message;
      }
    });
    $("recordsResolve").addEventListener("click", async () => {
      try {
        const answer = await postJson("/api/history/resolve/start", {});
        watchResolution(answer.job || answer);
        await loadRecords({ fromResolve: true });
      } catch (err) {
        $("recordsMessage").textContent = err.message;
      }
    });
    $("recordsStop").addEventListener("click", async () => {
      try {
        await postJson("/api/history/resolve/stop", {});
      } catch (_) {
        /* a failed stop is not reported; the reload shows the state */
      }
      await loadRecords();
    });
  }

  // Settings
  function settingsBusy() {
    return state.tasks.some((t) => !isTerminal(t.status));
  }

  function fillSettings() {
    const settings = state.settings || {};
    const catalog = settings.catalog || {};
    let status = catalog.source === "custom" ? "自定义" : "内置";
    if (catalog.row_count != null) status += ` · ${formatNumber(catalog.row_count)} 行`;
    $("catalogStatus").textContent = status;
    $("catalogReset").hidden = catalog.source !== "custom";
    const filters = settings.filters || settings.filter_defaults || {};
    const value = (key, fallback) => (filters[key] != null ? filters[key] : fallback);
    $("fMusicCollects").value = value("music_collects_min", 1000);
    $("fRecentDays").value = value("douyin_recent_days", 183);
    $("fRecentLikes").value = value("douyin_recent_likes_min", 10000);
    $("fAllLikes").value = value("douyin_all_likes_min", 30000);
    const dtk = settings.dtk || {};
    $("dtkStatus").textContent = dtk.configured ? "已配置" : "未配置";
    $("dtkBaseUrl").value = dtk.base_url || "";
    const key = $("dtkApiKey");
    key.value = "";
    key.placeholder = dtk.api_key_set ? "已保存，留空表示保持不变" : "dtk_…";
    $("dtkFallback").value = dtk.allow_chrome_fallback ? "chrome" : "stop";
    const busy = settingsBusy();
    for (const id of ["catalogReplace", "catalogReset", "filtersSave", "filtersReset", "dtkSave"]) $(id).disabled = busy;
  }

  function settingsMessage(text) {
    $("settingsMessage").textContent = withBrowser(text);
  }

  async function openSettings() {
    closeMenu();
    const dialog = $("settingsDialog");
    settingsMessage("正在读取本机配置");
    openDialog(dialog);
    try {
      state.settings = await request("/api/settings");
      fillSettings();
      settingsMessage("");
    } catch (err) {
      if (err.status === 501) markUnavailable("settings");
      settingsMessage(err.message);
    }
  }

  async function settingsAction(button, before, perform) {
    button.disabled = true;
    if (before) settingsMessage(before);
    try {
      await perform();
    } catch (err) {
      settingsMessage(err.message);
    } finally {
      fillSettings();
    }
  }

  function readFileBase64(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const result = String(reader.result || "");
        resolve(result.slice(result.indexOf(",") + 1));
      };
      reader.onerror = () => reject(new Error("读取授权歌单失败"));
      reader.readAsDataURL(file);
    });
  }

  function bindSettings() {
    $("filtersSave").addEventListener("click", (e) =>
      settingsAction(e.currentTarget, "正在保存筛选配置", async () => {
        const filters = {
          music_collects_min: Number($("fMusicCollects").value),
          douyin_recent_days: Number($("fRecentDays").value),
          douyin_recent_likes_min: Number($("fRecentLikes").value),
          douyin_all_likes_min: Number($("fAllLikes").value),
        };
        const answer = await postJson("/api/settings/filters", { filters });
        state.settings = answer;
        await loadAll(true);
        settingsMessage("筛选配置已保存，将用于后续采集。");
      })
    );
    $("filtersReset").addEventListener("click", (e) => {
      if (!window.confirm("恢复内置筛选阈值？已有历史结果不会重算。")) return;
      settingsAction(e.currentTarget, "", async () => {
        state.settings = await postJson("/api/settings/filters/reset");
        await loadAll(true);
        settingsMessage("已恢复内置筛选阈值。");
      });
    });
    $("dtkSave").addEventListener("click", (e) =>
      settingsAction(e.currentTarget, "正在保存 DTK 配置", async () => {
        state.settings = await postJson("/api/settings/dtk", {
          base_url: $("dtkBaseUrl").value.trim(),
          api_key: $("dtkApiKey").value.trim(),
          allow_chrome_fallback: $("dtkFallback").value === "chrome",
        });
        settingsMessage("DTK 配置已保存；下一次822首巡检将按所选方式处理搜索失败。");
      })
    );
    $("catalogReplace").addEventListener("click", (e) => {
      const file = $("catalogFile").files[0];
      if (!file) {
        settingsMessage("请选择一个 .xlsx 授权歌单。");
        return;
      }
      if (file.size > MAX_UPLOAD_BYTES) {
        settingsMessage("授权歌单不能超过 20 MB。");
        return;
      }
      settingsAction(e.currentTarget, "正在校验并替换授权歌单", async () => {
        const content = await readFileBase64(file);
        const answer = await postJson("/api/settings/catalog", { filename: file.name, content_base64: content }, 120000);
        state.settings = answer;
        $("catalogFile").value = "";
        await loadAll(true);
        settingsMessage(`授权歌单已替换，并重新分类 ${answer.reclassified || 0} 条已有证据。`);
      });
    });
    $("catalogReset").addEventListener("click", (e) => {
      if (!window.confirm("恢复安装包内置授权歌单，并重新分类已有证据？")) return;
      settingsAction(e.currentTarget, "", async () => {
        const answer = await postJson("/api/settings/catalog/reset", {}, 120000);
        state.settings = answer;
        await loadAll(true);
        settingsMessage(`已恢复内置歌单，并重新分类 ${answer.reclassified || 0} 条已有证据。`);
      });
    });
  }

  // Weekly inspection
  function weeklyMatches() {
    const search = state.weeklySearch.trim().toLowerCase();
    return state.weeklyCatalog
      .map((song, i) => ({ song, i }))
      .filter(({ song, i }) => {
        if (!search) return true;
        const number = Number.isInteger(song.index) ? song.index + 1 : i + 1;
        return [number, song.song, song.artist, song.version, song.group].some((v) =>
          String(v == null ? "" : v).toLowerCase().includes(search)
        );
      });
  }

  function weeklyIndex(song, i) {
    return Number.isInteger(song.index) ? song.index : i;
  }

  function renderWeekly() {
    const list = $("weeklyList");
    const matches = weeklyMatches();
    if (!matches.length) {
      list.innerHTML = '<p class="pick-empty">没有匹配的歌曲</p>';
    } else {
      list.innerHTML = matches
        .map(({ song, i }) => {
          const index = weeklyIndex(song, i);
          const checked = state.weeklySelected.has(index) ? " checked" : "";
          const extra = (song.version ? ` · ${escapeHtml(song.version)}` : "") + (song.group ? ` · ${escapeHtml(song.group)}` : "");
          return `<label class="pick-row"><input type="checkbox" value="${index}"${checked}><span>#${index + 1} · ${escapeHtml(song.song)}<br><span class="muted">${escapeHtml(song.artist || "")}${extra}</span></span><span></span></label>`;
        })
        .join("");
    }
    const shown = matches.map(({ song, i }) => weeklyIndex(song, i));
    const shownSelected = shown.filter((i) => state.weeklySelected.has(i)).length;
    const all = $("weeklySelectAll");
    all.checked = shown.length > 0 && shownSelected === shown.length;
    all.indeterminate = shownSelected > 0 && shownSelected < shown.length;
    $("weeklyCount").textContent = `${formatNumber(state.weeklySelected.size)} / ${formatNumber(state.weeklyCatalog.length)} 首`;
    $("weeklyStart").disabled = state.weeklySelected.size === 0;
  }

  async function openWeekly() {
    closeMenu();
    const dialog = $("weeklyDouyinDialog");
    if (dialog.open) return;
    state.weeklySearch = "";
    state.weeklySelected = new Set();
    $("weeklySearch").value = "";
    $("weeklyList").innerHTML = '<p class="pick-empty">正在读取822首歌曲库…</p>';
    $("weeklyStart").disabled = true;
    openDialog(dialog);
    try {
      const answer = await request("/api/weekly/douyin/catalog", {}, 30000);
      state.weeklyCatalog = Array.isArray(answer.songs) ? answer.songs : [];
      renderWeekly();
    } catch (err) {
      if (err.status === 501) markUnavailable("weekly");
      $("weeklyList").innerHTML = `<p class="pick-empty">${escapeHtml(err.message)}</p>`;
    }
  }

  async function startWeekly() {
    const button = $("weeklyStart");
    const indices = Array.from(state.weeklySelected).sort((a, b) => a - b);
    if (!indices.length) return;
    button.disabled = true;
    setFeedback(`正在启动所选 ${indices.length} 首822首巡检…`);
    try {
      const answer = await postJson("/api/weekly/douyin/start", { indices }, 30000);
      state.manualQueueIds = Array.isArray(answer.task_ids) ? answer.task_ids.slice() : [];
      $("weeklyDouyinDialog").close();
      setFeedback(`已启动 ${answer.selected_count != null ? answer.selected_count : answer.count} 首人工搜索队列；完成一首后自动切到下一首`, "ok");
      await loadAll(true);
    } catch (err) {
      handleFeatureError("weekly", err);
      button.disabled = false;
    }
  }

  // Douyin history shortcuts
  function pickFile(accept) {
    return new Promise((resolve) => {
      const input = document.createElement("input");
      input.type = "file";
      input.accept = accept;
      input.addEventListener("change", () => resolve(input.files[0] || null), { once: true });
      input.click();
    });
  }

  async function importDouyinHistoryFile() {
    closeMenu();
    const file = await pickFile(".xlsx,.csv,.tsv,.txt,.json");
    if (!file) return;
    if (file.size > MAX_UPLOAD_BYTES) {
      setFeedback("文件不能超过 20 MB", "error");
      return;
    }
    try {
      const content = await readFileBase64(file);
      const answer = await postJson("/api/history/platforms/import", { filename: file.name, platform: "抖音", content_base64: content }, 24 * 3600 * 1000);
      setFeedback(`已从链接表添加 ${answer.added || 0} 条，历史库共 ${answer.count || 0} 条。`, "error");
      await loadAll(true);
    } catch (err) {
      if (err && err.status === 501) markUnavailable("douyinHistory");
      setFeedback((err && err.message) || "导入失败", "error");
    }
  }

  async function addDouyinHistory() {
    closeMenu();
    const text = window.prompt("粘贴要加入历史库的抖音视频链接（可多条，用换行分隔）：");
    if (!text || !text.trim()) return;
    try {
      const answer = await postJson("/api/history/douyin/add", { text }, 24 * 3600 * 1000);
      setFeedback(`已添加 ${answer.added || 0} 条抖音历史链接，历史库共 ${answer.count || 0} 条。`, "error");
      await loadAll(true);
    } catch (err) {
      if (err && err.status === 501) markUnavailable("douyinHistory");
      setFeedback((err && err.message) || "添加失败", "error");
    }
  }

  // Clear history and cache
  async function clearHistory() {
    const item = $("menuClearHistory");
    if (!window.confirm("清除全部历史任务、监测结果和原始证据缓存？已暂停任务将不能继续恢复；抖音登录状态会保留。")) return;
    closeMenu();
    item.disabled = true;
    stopPolling();
    setFeedback("正在清除历史和缓存，请稍候");
    try {
      const answer = await postJson("/api/history/clear", {}, 60000);
      const cleared = answer.cleared || {};
      state.taskId = null;
      state.tasks = [];
      state.dashboard = null;
      state.selectedEvidence.clear();
      setFeedback(`已清除 ${cleared.tasks || 0} 个任务、${cleared.evidence || 0} 条结果和 ${cleared.cached_files || 0} 个缓存文件`, "ok");
      await loadAll(true);
    } catch (err) {
      handleFeatureError("clearHistory", err);
    } finally {
      if (!state.unavailable.has("clearHistory")) item.disabled = false;
    }
  }

  async function douyinLogin() {
    const button = $("douyinLoginButton");
    button.disabled = true;
    try {
      const answer = await postJson("/api/douyin/login", {}, 60000);
      setFeedback(answer.message || "", "ok");
    } catch (err) {
      handleFeatureError("douyinLogin", err);
    } finally {
      if (!state.unavailable.has("douyinLogin")) button.disabled = false;
    }
  }

  // ------------------------------------------------------------------ bindings
  function bindShell() {
    document.querySelectorAll("#workspaceNav .nav-item").forEach((item) => {
      item.addEventListener("click", (event) => {
        event.preventDefault();
        if (item.dataset.action === "feishu") {
          openFeishu();
          return;
        }
        navigate(item.dataset.page);
      });
    });
    window.addEventListener("popstate", () => showPage(pageFromHash(window.location.hash)));

    $("moreMenuButton").addEventListener("click", (event) => {
      event.stopPropagation();
      toggleMenu();
    });
    document.addEventListener("click", (event) => {
      if (!$("moreMenu").hidden && !event.target.closest(".menu-wrap")) closeMenu();
    });
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && !$("moreMenu").hidden) closeMenu();
    });
    $("menuImport").addEventListener("click", () => {
      const nested = $("importMenu");
      nested.hidden = !nested.hidden;
      $("menuImport").setAttribute("aria-expanded", nested.hidden ? "false" : "true");
    });
    $("menuExportMany").addEventListener("click", openExportDialog);
    $("menuFeishu").addEventListener("click", openFeishu);
    $("menuFeishuImport").addEventListener("click", openFeishuImport);
    bindFeishu();
    bindHistory();
    $("menuSettings").addEventListener("click", openSettings);
    $("menuWeekly").addEventListener("click", openWeekly);
    $("menuReleaseNotes").addEventListener("click", () => {
      closeMenu();
      openReleaseNotes();
    });
    $("releaseNotesDialog").addEventListener("close", storeSeenRelease);
    $("menuUpdates").addEventListener("click", () => checkUpdates(false));
    $("updatesRecheck").addEventListener("click", () => checkUpdates(false));
    $("menuImportDouyinHistory").addEventListener("click", importDouyinHistoryFile);
    $("menuAddDouyinHistory").addEventListener("click", addDouyinHistory);
    $("menuClearHistory").addEventListener("click", clearHistory);
    $("contactButton").addEventListener("click", () => openDialog($("contactDialog")));
    $("douyinLoginButton").addEventListener("click", douyinLogin);
    bindDownloadLink("menuDiagnostics", "diagnostics", "", () => setFeedback("正在导出脱敏诊断日志", "ok"));
    bindDownloadLink("menuDouyinJson", "douyinHistoryJson", "");
    bindDownloadLink("menuDouyinCsv", "douyinHistoryCsv", "");
    bindDownloadLink("menuExportCurrent", "export", "quorvane.xlsx");
    bindDownloadLink("exportCurrentLink", "export", "quorvane.xlsx");
    bindDialogClosers();

    // export dialog
    $("exportTaskList").addEventListener("change", () =>
      renderTaskPickList($("exportTaskList"), $("exportCount"), $("exportSelectAll"), $("exportConfirm"), "暂无可导出的任务", 200));
    $("exportSelectAll").addEventListener("change", (event) => {
      $("exportTaskList").querySelectorAll("input[type=checkbox]").forEach((b) => { b.checked = event.target.checked; });
      renderTaskPickList($("exportTaskList"), $("exportCount"), $("exportSelectAll"), $("exportConfirm"), "暂无可导出的任务", 200);
    });
    $("exportConfirm").addEventListener("click", async () => {
      const ids = Array.from($("exportTaskList").querySelectorAll("input:checked")).map((b) => b.value);
      if (!ids.length || ids.length > 200) return;
      let url = `/api/export.xlsx?task_ids=${encodeURIComponent(ids.join(","))}`;
      if ($("exportQualifiedOnly").checked) url += "&qualified_only=1";
      $("exportDialog").close();
      await saveEvidenceExport(url);
    });

    // weekly dialog
    $("weeklySearch").addEventListener("input", (event) => {
      state.weeklySearch = event.target.value;
      renderWeekly();
    });
    $("weeklyList").addEventListener("change", (event) => {
      const box = event.target;
      if (box.type !== "checkbox") return;
      const index = Number(box.value);
      if (box.checked) state.weeklySelected.add(index);
      else state.weeklySelected.delete(index);
      renderWeekly();
    });
    $("weeklySelectAll").addEventListener("change", (event) => {
      for (const { song, i } of weeklyMatches()) {
        const index = weeklyIndex(song, i);
        if (event.target.checked) state.weeklySelected.add(index);
        else state.weeklySelected.delete(index);
      }
      renderWeekly();
    });
    $("weeklyStart").addEventListener("click", startWeekly);
    bindSettings();

    // Controls of dialogs this page does not offer yet.
    for (const feature of NOT_BUILT) state.unavailable.add(feature);
    applyUnavailable();
  }

  function bindForm() {
    document.querySelectorAll("[data-input-mode]").forEach((tab) =>
      tab.addEventListener("click", () => setInputMode(tab.dataset.inputMode)));
    $("monitorMode").addEventListener("change", (event) => setMonitorMode(event.target.value));
    $("existingSongSelect").addEventListener("change", () => {
      const song = pickedCatalogSong();
      if (!song) return;
      $("songInput").value = song.song || "";
      $("artistInput").value = song.artist || "";
      $("versionInput").value = song.version || "";
    });
    $("batchInput").addEventListener("input", updateSubmitLabel);
    document.querySelectorAll('input[name="platform"]').forEach((box) => box.addEventListener("change", applyDouyinControls));
    $("douyinSource").addEventListener("change", applyDouyinControls);
    $("monitorForm").addEventListener("submit", submitMonitor);
    // Browser-dependent labels.
    document.querySelectorAll("[data-template]").forEach((el) => {
      el.textContent = el.dataset.template.split("{browser}").join(browserName());
    });
    document.querySelectorAll(".browser-name").forEach((el) => { el.textContent = browserName(); });
    setInputMode("single");
    applyDouyinControls();
  }

  function bindRuns() {
    $("refreshButton").addEventListener("click", () => loadAll().catch((err) => showError(err)));
    $("taskSearch").addEventListener("input", (event) => {
      state.taskSearch = event.target.value;
      state.taskPage = 1;
      renderTaskSelector();
    });
    $("taskPrev").addEventListener("click", () => {
      state.taskPage -= 1;
      renderTaskSelector();
    });
    $("taskNext").addEventListener("click", () => {
      state.taskPage += 1;
      renderTaskSelector();
    });
    $("taskSelect").addEventListener("change", (event) => {
      const value = event.target.value;
      if (!value) return;
      state.taskId = state.tasks.find((t) => String(t.id) === value)?.id ?? Number(value);
      state.selectedEvidence.clear();
      loadAll().catch((err) => showError(err));
    });
    bindTaskActions();
    $("collectCommentsButton").addEventListener("click", collectComments);
    $("refreshCommentsButton").addEventListener("click", async () => {
      try {
        await loadComments();
        renderComments();
        armPolling();
      } catch (err) {
        showError(err);
      }
    });
  }

  function bindResults() {
    document.querySelectorAll("#platformChips .chip").forEach((chip) =>
      chip.addEventListener("click", () => {
        setPlatformChip(chip.dataset.platform);
      }));
    for (const id of ["historyFilter", "piracyFilter", "thresholdFilter", "reviewFilter"]) {
      $(id).addEventListener("change", () => {
        state.selectedEvidence.clear();
        renderEvidence();
        if (id === "historyFilter") renderHistorySummary();
      });
    }
    document.querySelectorAll("#historyCards [data-history]").forEach((card) =>
      card.addEventListener("click", () => {
        $("historyFilter").value = card.dataset.history;
        $("piracyFilter").value = "all";
        $("thresholdFilter").value = "all";
        $("reviewFilter").value = "all";
        state.selectedEvidence.clear();
        renderHistorySummary();
        renderEvidence();
      }));
    $("selectAllEvidence").addEventListener("change", (event) => {
      if (event.target.checked) state.visibleEvidence.forEach((r) => state.selectedEvidence.add(r.id == null ? "" : String(r.id)));
      else state.selectedEvidence.clear();
      updateSelectionControls();
    });
    const body = $("evidenceBody");
    body.addEventListener("change", (event) => {
      const box = event.target.closest(".row-select");
      if (!box) return;
      const id = box.closest("tr").dataset.id;
      if (box.checked) state.selectedEvidence.add(id);
      else state.selectedEvidence.delete(id);
      updateSelectionControls();
    });
    body.addEventListener("click", async (event) => {
      const toggle = event.target.closest(".details-toggle");
      if (toggle) {
        const id = toggle.dataset.details;
        const panel = toggle.nextElementSibling;
        const open = toggle.getAttribute("aria-expanded") !== "true";
        if (open) {
          const row = state.visibleEvidence.find((r) => (r.id == null ? "" : String(r.id)) === id);
          panel.innerHTML = row ? evidenceDetailsHtml(row) : "";
          state.openDetails.add(id);
        } else {
          state.openDetails.delete(id);
        }
        panel.hidden = !open;
        toggle.setAttribute("aria-expanded", open ? "true" : "false");
        return;
      }
      const reviewButton = event.target.closest("[data-review]");
      if (reviewButton) {
        const id = reviewButton.closest("tr").dataset.id;
        reviewButton.disabled = true;
        await reviewEvidence([id], reviewButton.dataset.review);
        reviewButton.disabled = false;
        return;
      }
      const link = event.target.closest("a[data-official]");
      if (link && (link.dataset.platform === "酷狗" || link.dataset.platform === "酷我") && event.button === 0 &&
          !event.ctrlKey && !event.shiftKey && !event.altKey && !event.metaKey) {
        event.preventDefault();
        const platform = link.dataset.platform;
        try {
          await postJson("/api/open-external", { url: link.getAttribute("href"), platform });
          setFeedback(`已在系统浏览器打开${platform}官方详情`, "ok");
        } catch (err) {
          showError(err);
        }
      }
    });
    $("confirmSelectedButton").addEventListener("click", () => reviewEvidence(Array.from(state.selectedEvidence), "已确认"));
    $("ignoreSelectedButton").addEventListener("click", () => reviewEvidence(Array.from(state.selectedEvidence), "已忽略"));
  }

  function setPlatformChip(platform) {
    state.platform = platform;
    document.querySelectorAll("#platformChips .chip").forEach((chip) => {
      const active = chip.dataset.platform === platform;
      chip.classList.toggle("active", active);
      chip.setAttribute("aria-pressed", active ? "true" : "false");
    });
    state.selectedEvidence.clear();
    renderEvidence();
    renderHistorySummary();
  }

  // Routes behind menu entries that the host may not offer yet: asked once at
  // start, and only for the status line of the answer.
  const FEATURE_PROBES = [
    ["weekly", "/api/weekly/douyin/catalog"],
    ["douyinHistoryJson", "/api/history/douyin.json"],
    ["douyinHistoryCsv", "/api/history/douyin.csv"],
    ["export", "/api/export.xlsx?task_id=0"],
    ["historyImport", "/api/history/records?page=1"],
  ];

  async function probeFeatures() {
    await Promise.all(FEATURE_PROBES.map(async ([feature, url]) => {
      const controller = new AbortController();
      const timer = setTimeout(() => controller.abort(), 15000);
      try {
        const response = await fetch(url, { signal: controller.signal });
        controller.abort();
        if (response.status === 501) {
          state.unavailable.add(feature);
          if (feature === "douyinHistoryJson") state.unavailable.add("douyinHistory");
        }
      } catch (_) {
        /* unknown: the control stays and reports its own failure */
      } finally {
        clearTimeout(timer);
      }
    }));
    applyUnavailable();
  }

  // ------------------------------------------------------------------ start-up
  async function startup() {
    setTimeout(finishSplash, 6500);
    setIntroStatus("正在准备本机监测工作区");
    const probes = probeFeatures();
    let failure = null;
    try {
      await loadAll();
      setIntroStatus("工作台已准备就绪");
    } catch (err) {
      failure = err;
    }
    await finishSplash();
    await probes;
    if (failure) {
      showError(failure);
      return;
    }
    if (releaseNotes.current_version && releaseNotes.current_version !== lastSeenRelease()) {
      await openReleaseNotes();
    }
    await checkUpdates(true);
  }

  function init() {
    showPage(pageFromHash(window.location.hash));
    bindShell();
    bindForm();
    bindRuns();
    bindResults();
    renderRules();
    renderStats();
    renderEvidence();
    startup();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
