// Where a tree entry's data and attributes come from on the source file
// system. An entry read from a directory listing keeps only its directory's
// path, shared by every entry of that listing, and adds its own name when the
// path is asked for; other entries own their whole path.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class source_path {
  public:
    source_path() = default;
    source_path(const source_path& other) { copy_from(other); }
    source_path(source_path&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
    source_path& operator=(const source_path& other) {
        if (this != &other) {
            clear();
            copy_from(other);
        }
        return *this;
    }
    source_path& operator=(source_path&& other) noexcept {
        if (this != &other) {
            clear();
            bits_ = other.bits_;
            other.bits_ = 0;
        }
        return *this;
    }
    ~source_path() { clear(); }

    // The path is `directory` (a prefix from source_directories, ending in
    // "/" where one is due) followed by the entry's name.
    void set_in(const char* directory) {
        clear();
        bits_ = reinterpret_cast<uintptr_t>(directory) | in_directory;
    }
    // The path is `text`, whatever the entry's name.
    void set(std::string text) {
        clear();
        if (!text.empty()) bits_ = reinterpret_cast<uintptr_t>(new std::string(std::move(text)));
    }
    void clear() {
        if (owned()) delete owned();
        bits_ = 0;
    }

    // The path of an entry named `name`.
    std::string text(std::string_view name) const {
        if (const char* directory = shared()) return std::string(directory).append(name);
        if (const std::string* own = owned()) return *own;
        return {};
    }
    // text(name), leaving the path empty.
    std::string take(std::string_view name) {
        std::string path = owned() ? std::move(*owned()) : text(name);
        clear();
        return path;
    }

  private:
    // The low bit tells a shared directory prefix (allocated by
    // source_directories with an even address) from an owned string.
    static constexpr uintptr_t in_directory = 1;

    const char* shared() const {
        return (bits_ & in_directory) ? reinterpret_cast<const char*>(bits_ & ~in_directory) : nullptr;
    }
    std::string* owned() const {
        return (bits_ & in_directory) ? nullptr : reinterpret_cast<std::string*>(bits_);
    }
    void copy_from(const source_path& other) {
        if (const std::string* own = other.owned())
            bits_ = reinterpret_cast<uintptr_t>(new std::string(*own));
        else
            bits_ = other.bits_;
    }

    uintptr_t bits_ = 0;
};
static_assert(sizeof(source_path) == sizeof(void*));

// The directory prefixes of one tree, each stored once for as long as the
// tree lives. A listing's entries ask one after another for the same prefix,
// so the last one is checked first.
class source_directories {
  public:
    const char* intern(std::string_view directory) {
        if (last_ && directory == last_view_) return last_;
        auto found = index_.find(directory);
        if (found == index_.end()) {
            // new char[] is aligned for any object of its size, a two-byte one
            // included: the address is even.
            auto& text = store_.emplace_back(new char[std::max<size_t>(directory.size() + 1, 2)]);
            directory.copy(text.get(), directory.size());
            text[directory.size()] = '\0';
            found = index_.emplace(std::string_view(text.get(), directory.size()), text.get()).first;
        }
        last_ = found->second;
        last_view_ = found->first;
        return last_;
    }

  private:
    std::vector<std::unique_ptr<char[]>> store_;
    std::unordered_map<std::string_view, const char*> index_;
    const char* last_ = nullptr;
    std::string_view last_view_;
};
