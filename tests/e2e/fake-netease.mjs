// A loopback stand-in for NetEase Cloud Music's web interface, answering the
// requests of the NetEase collector with one track per song of the catalog
// given. `hold()` keeps every new request waiting until `release()`, so that a
// run stays busy while the page steers it.
import { startHttpServer } from "./harness.mjs";

export async function startFakeNetease(tracks) {
  let holding = false;
  const held = [];
  const requests = [];

  function answer(res, status, payload) {
    res.writeHead(status, { "Content-Type": "application/json; charset=utf-8" });
    res.end(JSON.stringify(payload));
  }

  function handle(req, res) {
    const url = new URL(req.url, "http://fake");
    requests.push(url.pathname + url.search);
    const path = url.pathname;
    if (path === "/api/cloudsearch/pc") {
      const query = url.searchParams.get("s") || "";
      const type = url.searchParams.get("type");
      const songs = type === "1"
        ? tracks.filter((t) => query.includes(t.name)).map((t) => ({
          id: t.id, name: t.name, alia: [], ar: t.artists.map((name) => ({ name })), al: { name: t.album || "" },
        }))
        : [];
      return answer(res, 200, { code: 200, result: { songs, songCount: songs.length } });
    }
    const idOf = () => Number(url.searchParams.get("id") || url.searchParams.get("songId") || path.split("R_SO_4_")[1]);
    if (path === "/api/song/lyric") return answer(res, 200, { code: 200, lrc: { lyric: "" } });
    if (path === "/api/song/red/count") {
      const track = tracks.find((t) => t.id === idOf());
      return answer(res, 200, { code: 200, data: { count: track ? track.collects : 0 } });
    }
    if (path.startsWith("/api/v1/resource/comments/R_SO_4_")) return answer(res, 200, { code: 200, total: 42 });
    if (path.startsWith("/api/v1/resource/hotcomments/R_SO_4_")) {
      return answer(res, 200, {
        code: 200,
        hotComments: [{ commentId: 7, content: "夜里听最好", likedCount: 321, time: 1760000000000, user: { nickname: "听众" } }],
      });
    }
    return answer(res, 404, { code: 404 });
  }

  const server = await startHttpServer((req, res) => {
    req.resume();
    if (holding) {
      held.push(() => handle(req, res));
      return;
    }
    handle(req, res);
  });

  return {
    url: server.url,
    requests,
    hold() {
      holding = true;
    },
    release() {
      holding = false;
      for (const run of held.splice(0)) run();
    },
    close: server.close,
  };
}
