/*
 * Builds the release notes document that the page receives, with the current version as its single
 * release entry.
 */
#include "host/release_notes.hpp"

#include "core/config.hpp"

namespace quorvane::host {

Json release_notes_payload() {
  Json releases = Json::array();
  releases.push_back(Json{
      {"version", APP_VERSION},
      {"date", "2026-10-26"},
      {"title", "桌面版服务基础"},
      {"items", Json::array({"本机服务在 127.0.0.1 上启动，端口被占用时自动顺延。",
                             "新增运行日志与诊断包下载，日志中的密钥会自动隐藏。",
                             "监测数据库在启动时自动创建，中断的任务会暂停并可继续。"})},
  });
  return Json{{"current_version", APP_VERSION}, {"releases", releases}};
}

std::string release_notes_json() {
  std::string text = core::dump_json(release_notes_payload());
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quorvane::host
