// An output file written under a temporary name beside its target and renamed into place only
// when everything succeeded, so a failed run leaves no partial file behind.
#pragma once

#include <filesystem>

class QNOutputFile {
public:
  // Creates the (empty) temporary file at once, so an unwritable path fails before any work.
  // Throws QNToolError naming the target and the reason.
  explicit QNOutputFile(std::filesystem::path target);
  // Removes the temporary file unless committed.
  ~QNOutputFile();
  QNOutputFile(const QNOutputFile &) = delete;
  QNOutputFile &operator=(const QNOutputFile &) = delete;
  QNOutputFile(QNOutputFile &&) = delete;
  QNOutputFile &operator=(QNOutputFile &&) = delete;

  const std::filesystem::path &target() const { return m_target; }
  // Where the writers write.
  const std::filesystem::path &temporary() const { return m_temporary; }
  // Renames the temporary file to the target. Throws QNToolError.
  void commit();

  // Whether two paths name one file, however they are spelt ("a.wav", "./a.wav", through links).
  static bool sameFile(const std::filesystem::path &a, const std::filesystem::path &b);

private:
  std::filesystem::path m_target;
  std::filesystem::path m_temporary;
  bool m_committed = false;
};
