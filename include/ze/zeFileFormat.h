// File formats of the host imaging library and the registry that loads
// format modules.
//
// A module is a shared object with one entry, zeNewFileFormat, which
// returns a new format object. The registry loads every module of its
// module directories, registers each format by name and extension, and
// opens files by picking the format from the file's extension.
#ifndef ZE_ZEFILEFORMAT_H
#define ZE_ZEFILEFORMAT_H

#include "ze/zeImage.h"
#include "ze/zeTypes.h"

#include <string>
#include <vector>

class ZE_EXPORT zeFileFormat {
public:
    zeFileFormat(const char *name, const char *extension);
    zeFileFormat(const zeFileFormat &) = delete;
    zeFileFormat &operator=(const zeFileFormat &) = delete;

    // Opens an existing file (size null) or creates one of the given size;
    // null when the format cannot take the file. The caller owns the result.
    virtual zeFileImg *openFile(const char *name, const char *mode, const zeSize *size,
                                int dataType, int channelOrder, const zeSize *pageSize);
    virtual ~zeFileFormat();

    const std::string &name() const { return name_; }
    const std::string &extension() const { return extension_; }
    void *formatData() const { return formatData_; }

    static const zeClassList classRecord;

protected:
    void *formatData_ = nullptr;  // a word the format may use as it likes

private:
    std::string name_;
    std::string extension_;
};

// The module's one entry: a new format object, or null.
extern "C" {
typedef zeFileFormat *(*zeNewFileFormatProc)();
}
#define ZE_MODULE_ENTRY "zeNewFileFormat"

class ZE_EXPORT zeFormatRegistry {
public:
    zeFormatRegistry() = default;
    // Deletes the formats, then unloads the modules: images made by a
    // module must be deleted before its registry.
    ~zeFormatRegistry();
    zeFormatRegistry(const zeFormatRegistry &) = delete;
    zeFormatRegistry &operator=(const zeFormatRegistry &) = delete;

    // The module directories: the environment variable ZE_MODULE_PATH
    // (directories separated by ':') when set and not empty, else the
    // installation's, found from where libze itself was loaded.
    static std::string moduleDirs();
    static const char *defaultModuleDir();

    // Loads every "*.so" of the given directories (':'-separated), in name
    // order; a module that cannot be loaded, lacks the entry, or makes no
    // usable format is skipped with a message. Returns formats registered.
    int loadModules(const std::string &dirs);
    int loadModules() { return loadModules(moduleDirs()); }
    // Loads one module file; true when its format was registered.
    bool loadModule(const std::string &path);
    // Takes ownership of a format; refused (and deleted) when its name or
    // extension is empty or already taken.
    bool registerFormat(zeFileFormat *format, void *module = nullptr);

    zeFileFormat *find(const std::string &name) const;
    // The format of a file name's extension (compared without case).
    zeFileFormat *findByExtension(const std::string &fileName) const;
    const std::vector<zeFileFormat *> &formats() const { return formats_; }

    // Opens an existing file through the format of its extension; null with
    // *status set (zeStatusNoFormat, or zeStatusOpenFailed when the format
    // refused the file) on failure.
    zeFileImg *openImage(const char *fileName, const char *mode = "r", int *status = nullptr);

    // Messages about skipped modules, in order; also written to standard
    // error unless quiet.
    const std::vector<std::string> &messages() const { return messages_; }
    void setQuiet(bool quiet) { quiet_ = quiet; }

private:
    void note(const std::string &message);

    std::vector<zeFileFormat *> formats_;
    std::vector<void *> modules_;
    std::vector<std::string> messages_;
    bool quiet_ = false;
};

#endif  // ZE_ZEFILEFORMAT_H
