#pragma once

#include <QString>

namespace kestrune::fp {

// Any thread. Where a domain's files live; shared by the manager (app) and the host (kestrune-fileprovider).
//   data folder:      $XDG_DATA_HOME/Kestrune/<domain id>          (metadata.sqlite; the extension's own folder)
//   registry:         $XDG_DATA_HOME/Kestrune/domains.json
//   cache folder:     $XDG_CACHE_HOME/Kestrune/<domain id>         (local copies of file contents)
//   temporary folder: $XDG_CACHE_HOME/Kestrune/<domain id>/tmp     (same file system as the local copies)
//   socket:           $XDG_RUNTIME_DIR/kestrune/<domain id>.sock   (platform::appRuntimeFolder(): with a
//                     fallback when there is no runtime folder)
QString domainDataDirectory(const QString& domainIdentifier);
QString domainCacheDirectory(const QString& domainIdentifier);
QString domainTemporaryDirectory(const QString& domainIdentifier);
QString domainSocketPath(const QString& domainIdentifier);
QString domainRegistryPath();

}  // namespace kestrune::fp
