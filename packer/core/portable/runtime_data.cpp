/*
 * Compares the file names of a tree with a table of libraries that load plugins or data at run
 * time, and returns advice for those whose data seems to be absent. Names of files and of --env
 * variables are all it goes by; it opens no file and leaves the tree as it is. The table is gone
 * through first, then the entries are searched for Python and Perl interpreters without their
 * libraries, so the notes come in that order.
 */
#include "runtime_data.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "path_names.h"
#include "machine.h"

namespace vandolin {

namespace {

struct KnownLoader {
  // A library of this name (its start), carried or in the tree.
  std::string_view library;
  // Any of these variables given with --env means it has been seen to.
  std::vector<std::string_view> variables;
  // A tree file whose name ends so shows that what it loads is there.
  std::string_view carriedWhenTreeHas;
  // Written with the directories of x86_64; runtimeDataNotes puts in those of the target machine.
  std::string_view advice;
};

// Built at the first call and kept. The string_views point at literals, which live as long as the
// program; text made at run time could not be put here without an owner.
const std::vector<KnownLoader>& knownLoaders() {
  static const std::vector<KnownLoader> loaders = {
      {"libc.so.6", {"GCONV_PATH", "LOCPATH"}, "/gconv-modules",
       "the carried C library finds conversions (iconv) and locales other than C only in the tree: copy "
       "/usr/lib/x86_64-linux-gnu/gconv (or the modules you use, with gconv-modules) and /usr/lib/locale/C.utf8 "
       "into it and pack with --env GCONV_PATH={APPDIR}/gconv --env LOCPATH={APPDIR}/locale"},
      {"libQt5Gui.so", {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH"}, "/platforms/libqoffscreen.so",
       "Qt loads its platform plugins at run time: copy /usr/lib/x86_64-linux-gnu/qt5/plugins into the tree and "
       "pack with --env QT_PLUGIN_PATH={APPDIR}/plugins"},
      {"libQt6Gui.so", {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH"}, "/platforms/libqoffscreen.so",
       "Qt loads its platform plugins at run time: copy /usr/lib/x86_64-linux-gnu/qt6/plugins into the tree and "
       "pack with --env QT_PLUGIN_PATH={APPDIR}/plugins"},
      {"libMagickCore-", {"MAGICK_CODER_MODULE_PATH"}, "/coders/png.so",
       "ImageMagick reads and writes images through coders it loads at run time: copy its modules-Q16 "
       "directory (/usr/lib/x86_64-linux-gnu/ImageMagick-*/modules-Q16) and its etc directory into the tree and "
       "pack with --env MAGICK_CODER_MODULE_PATH={APPDIR}/modules-Q16/coders --env "
       "MAGICK_CONFIGURE_PATH={APPDIR}/etc"},
      {"libgdk_pixbuf-2.0.so", {"GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR"}, "/loaders.cache",
       "gdk-pixbuf reads images through loaders it loads at run time: copy "
       "/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/2.10.0/loaders into the tree and pack with "
       "--env GDK_PIXBUF_MODULEDIR={APPDIR}/loaders"},
      {"libgio-2.0.so", {"GIO_MODULE_DIR", "GIO_EXTRA_MODULES"}, "/gio/modules/giomodule.cache",
       "GIO loads modules (TLS, proxies, settings) at run time: copy the ones you need from "
       "/usr/lib/x86_64-linux-gnu/gio/modules into the tree and pack with --env GIO_MODULE_DIR={APPDIR}/gio/modules"},
      {"libssl.so", {"SSL_CERT_FILE", "SSL_CERT_DIR"}, "/ca-certificates.crt",
       "libssl verifies servers with the machine's CA certificates: copy /etc/ssl/certs/ca-certificates.crt into "
       "the tree and pack with --env SSL_CERT_FILE={APPDIR}/certs/ca-certificates.crt"},
  };
  return loaders;
}

}  // namespace

std::vector<std::string> runtimeDataNotes(const ScannedTree& tree, const PortablePlan& plan,
                                          const std::vector<std::string>& environment) {
  std::set<std::string> libraries;
  // The plan also has the second names of libraries, which are links in the tree and so are left
  // out by the loop over the entries.
  for (const CarriedLibrary& library : plan.carried) libraries.insert(library.name);
  for (const TreeEntry& entry : tree.entries) {
    if (!entry.symlink) libraries.insert(lastComponent(entry.name));
  }
  std::set<std::string> given;
  // "QT_PLUGIN_PATH={APPDIR}/plugins" gives "QT_PLUGIN_PATH". Without an equals sign find returns
  // npos and the whole text is the name.
  for (const std::string& variable : environment) given.insert(variable.substr(0, variable.find('=')));
  auto treeHas = [&](std::string_view ending) {
    // The slash put in front lets "/os.py" match a file at the tree's top as well as
    // "lib/python3.11/os.py", but not "macos.py".
    return std::any_of(tree.entries.begin(), tree.entries.end(),
                       [&](const TreeEntry& entry) { return ("/" + entry.name).ends_with(ending); });
  };

  std::vector<std::string> notes;
  for (const KnownLoader& loader : knownLoaders()) {
    // The table has the start of a name, so "libssl.so" finds "libssl.so.3" whatever the version.
    bool carried = std::any_of(libraries.begin(), libraries.end(),
                               [&](const std::string& name) { return name.starts_with(loader.library); });
    bool seenTo = std::any_of(loader.variables.begin(), loader.variables.end(),
                              [&](std::string_view variable) { return given.count(std::string(variable)) > 0; });
    // A note needs all three: the library is there, none of its variables is given, and the file
    // that shows its data is there is absent.
    if (carried && !seenTo && !treeHas(loader.carriedWhenTreeHas)) {
      // The directories of the machine the program is for.
      std::string advice(loader.advice);
      const std::string hostTriplet = "x86_64-linux-gnu";
      const std::string triplet = machineName(targetMachine()) + "-linux-gnu";
      for (size_t at = advice.find(hostTriplet); at != std::string::npos; at = advice.find(hostTriplet, at)) {
        advice.replace(at, hostTriplet.size(), triplet);
        // Goes on after the text just put in. For an x86_64 target that text equals the one
        // searched for, and starting again at the same place would never end.
        at += triplet.size();
      }
      notes.push_back(advice);
    }
  }

  // An interpreter carried without its standard library starts, then fails
  // at its first import.
  for (const TreeEntry& entry : tree.entries) {
    std::string name = lastComponent(entry.name);
    // Links are passed over, so "python3" leading to "python3.11" gives one note, for the file
    // itself.
    if (entry.symlink || !entry.executable) continue;
    // The second test takes its text as a set of characters: "python3.11" has no others and
    // passes, while "python3-config" fails at its hyphen.
    if (name.starts_with("python3") && name.find_first_not_of("python3.0123456789") == std::string::npos &&
        !treeHas("/os.py") && !treeHas("/os.pyc")) {
      notes.push_back(entry.name + " is a Python interpreter without its standard library (no os.py in the tree): "
                      "copy it to lib/python3.X beside bin/, as examples/python-app does");
    }
    // Tested the same way: "perl5.36.0" passes and "perldoc" fails at its "d".
    if (name.starts_with("perl") && name.find_first_not_of("perl.0123456789") == std::string::npos &&
        !treeHas("/strict.pm")) {
      notes.push_back(entry.name + " is a Perl interpreter without its library (no strict.pm in the tree): copy "
                      "the directories of perl -e 'print \"@INC\"' into the tree and pack with --env "
                      "PERL5LIB={APPDIR}/<those directories>");
    }
  }
  return notes;
}

}  // namespace vandolin
