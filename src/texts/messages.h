#pragma once

#include <string_view>

// Every fixed text of the outcome line, in the order a renewal meets them.
// Operators and their scripts match these byte for byte, so each is written
// here once. A stage puts its prefix before the reason its lower levels give
// ("op path: reason"); the other texts are whole messages.

namespace certpull::messages {

// The options' checks, before anything is asked or written.
inline constexpr std::string_view emptyDomain = "域名不能为空";
inline constexpr std::string_view emptyKeyPath = "私钥路径不能为空";
inline constexpr std::string_view emptyPemPath = "公钥路径不能为空";

// The request: the client could not get a reply ("Get \"<url>\": <cause>"
// follows), the reply's body could not be read, or it did not decode.
inline constexpr std::string_view requestPrefix = "请求失败 error:";
inline constexpr std::string_view readPrefix = "读取响应失败 error:";
inline constexpr std::string_view decodePrefix = "json unmarshal error:";

// The service's answer: an error of its own (its Msg follows), or material
// missing.
inline constexpr std::string_view servicePrefix = "接口返回错误 error:";
inline constexpr std::string_view emptyKey = "接口返回的私钥为空";
inline constexpr std::string_view emptyPem = "接口返回的证书为空";

// The material, judged as a server would load it.
inline constexpr std::string_view unreadableKey = "接口返回的私钥无法解析";
inline constexpr std::string_view unreadablePem = "接口返回的证书无法解析";
inline constexpr std::string_view mismatchedPair = "接口返回的私钥与证书不匹配";

// A level of a target's path that could not be made: the opening and the
// closing of "创建目录 <directory> 失败 error:", then "mkdir <level>: <reason>".
inline constexpr std::string_view mkdirPrefixOpening = "创建目录 ";
inline constexpr std::string_view mkdirPrefixClosing = " 失败 error:";

// Any other failure of the files.
inline constexpr std::string_view writePrefix = "证书写入文件失败 error:";

// A reload command that could not run or did not succeed.
inline constexpr std::string_view reloadPrefix = "重启nginx命令执行失败 error:";

// A renewal that got through.
inline constexpr std::string_view successWord = "执行成功";

}  // namespace certpull::messages
