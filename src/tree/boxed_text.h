// A string that most tree entries leave empty, held behind one pointer so
// that the empty ones cost eight bytes instead of a whole std::string.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class boxed_text {
  public:
    boxed_text() = default;
    boxed_text(const boxed_text& other) { *this = other; }
    boxed_text(boxed_text&&) noexcept = default;
    boxed_text& operator=(const boxed_text& other) {
        if (this != &other) *this = other.str();
        return *this;
    }
    boxed_text& operator=(boxed_text&&) noexcept = default;
    boxed_text& operator=(std::string text) {
        if (text.empty())
            box_.reset();
        else if (box_)
            *box_ = std::move(text);
        else
            box_ = std::make_unique<std::string>(std::move(text));
        return *this;
    }

    const std::string& str() const {
        static const std::string none;
        return box_ ? *box_ : none;
    }
    bool empty() const { return !box_ || box_->empty(); }
    // The text, leaving this one empty.
    std::string take() {
        std::string text = box_ ? std::move(*box_) : std::string();
        box_.reset();
        return text;
    }
    // Empties the text and gives its memory back.
    void clear() { box_.reset(); }

  private:
    std::unique_ptr<std::string> box_;
};
