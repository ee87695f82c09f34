#include "core/types.hpp"

namespace velmora::core {

std::string_view update_failure_word(UpdateFailure failure) {
  // Not being able to write is no failure of the update itself: the core logs it apart.
  if (failure == UpdateFailure::NotWritable) return "";
  return kit::name_of(update_failure_names, failure);
}

std::string_view export_failure_reason(ExportFailure failure) {
  switch (failure) {
    case ExportFailure::TimedOut:
      return "timed out";
    case ExportFailure::NoAnswer:
      return "Velmora did not answer";
    case ExportFailure::NoFile:
      return "no file";
  }
  return "";
}

}  // namespace velmora::core
