#pragma once
// Testimonials: the native checks of the form and the one submission at a time to the service.

#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ledgrove/account/codes.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/session_port.hpp"
#include "ledgrove/desktop/wire/testimonial.hpp"

namespace ledgrove::desktop::account {

inline constexpr std::chrono::milliseconds kTestimonialTimeout{10000};
inline constexpr std::size_t kMaxTestimonialFieldLength = 80;
inline constexpr std::size_t kMinTestimonialTextLength = 20;
inline constexpr std::size_t kMaxTestimonialTextLength = 600;

// One permit, taken without waiting.
class TestimonialGuard {
 public:
  [[nodiscard]] bool try_take() noexcept { return !busy_.exchange(true); }
  void release() noexcept { busy_.store(false); }

 private:
  std::atomic<bool> busy_{false};
};

// Strips White_Space from both ends, refuses control characters, counts code points: the
// normalised copy, or nothing.
[[nodiscard]] std::optional<std::string> normalize_testimonial_field(std::string_view text, std::size_t least);

// The submission or the first failing field's code, in the order consent, display name, role,
// company, text, rating.
[[nodiscard]] std::expected<wire::TestimonialSubmission, AccountCode> validate_testimonial_form(
    const wire::TestimonialFormInput& form);

// The command's body after the caller check: nothing when the service answered 201.
[[nodiscard]] std::expected<void, AccountCode> submit_testimonial(TestimonialGuard& guard,
                                                                  const wire::TestimonialFormInput& form,
                                                                  SessionSource& state,
                                                                  const ServiceConfig& config = {});

}  // namespace ledgrove::desktop::account
