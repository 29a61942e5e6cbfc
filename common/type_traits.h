// The few type traits driver code needs, written here because the hosted <type_traits> is out of
// reach in freestanding code.
#pragma once

namespace traits {

// Type is reached through a nested name, which the compiler cannot deduce from, so T must come
// from another argument.
template <class T> struct TypeIdentity { using Type = T; };
// Blocks template argument deduction through a parameter.
template <class T> using NonDeduced = typename TypeIdentity<T>::Type;

// Strips only the outermost const and volatile: const int becomes int, while const int* stays as
// it is.
template <class T> struct RemoveCvT { using Type = T; };
template <class T> struct RemoveCvT<const T> { using Type = T; };
template <class T> struct RemoveCvT<volatile T> { using Type = T; };
// Without this case, const volatile T would match both specializations above equally well and fail
// to compile as ambiguous.
template <class T> struct RemoveCvT<const volatile T> { using Type = T; };
template <class T> using RemoveCv = typename RemoveCvT<T>::Type;

template <class A, class B> inline constexpr bool IsSame = false;
template <class A> inline constexpr bool IsSame<A, A> = true;

// Lists the types without const or volatile. long and long long are distinct types even at equal
// width, so each needs its own entry.
template <class T> inline constexpr bool IsIntegralImpl = false;
template <> inline constexpr bool IsIntegralImpl<bool> = true;
template <> inline constexpr bool IsIntegralImpl<char> = true;
template <> inline constexpr bool IsIntegralImpl<signed char> = true;
template <> inline constexpr bool IsIntegralImpl<unsigned char> = true;
template <> inline constexpr bool IsIntegralImpl<char8_t> = true;
template <> inline constexpr bool IsIntegralImpl<char16_t> = true;
template <> inline constexpr bool IsIntegralImpl<char32_t> = true;
template <> inline constexpr bool IsIntegralImpl<wchar_t> = true;
template <> inline constexpr bool IsIntegralImpl<short> = true;
template <> inline constexpr bool IsIntegralImpl<unsigned short> = true;
template <> inline constexpr bool IsIntegralImpl<int> = true;
template <> inline constexpr bool IsIntegralImpl<unsigned int> = true;
template <> inline constexpr bool IsIntegralImpl<long> = true;
template <> inline constexpr bool IsIntegralImpl<unsigned long> = true;
template <> inline constexpr bool IsIntegralImpl<long long> = true;
template <> inline constexpr bool IsIntegralImpl<unsigned long long> = true;
// References are not stripped, so IsIntegral<const int> is true but IsIntegral<int&> is false.
template <class T> inline constexpr bool IsIntegral = IsIntegralImpl<RemoveCv<T>>;

template <class T> inline constexpr bool IsEnum = __is_enum(T);

template <class T> struct IsPointerT { static constexpr bool Value = false; };
template <class T> struct IsPointerT<T*> { static constexpr bool Value = true; };
// RemoveCv is needed because int* const does not match T*.
template <class T> inline constexpr bool IsPointer = IsPointerT<RemoveCv<T>>::Value;

template <class T> struct RemoveReferenceT { using Type = T; };
template <class T> struct RemoveReferenceT<T&> { using Type = T; };
template <class T> struct RemoveReferenceT<T&&> { using Type = T; };
template <class T> using RemoveReference = typename RemoveReferenceT<T>::Type;

// T must be given explicitly, since it cannot be deduced here. With T = int& the result collapses
// to int&; with T = int it is int&&.
template <class T> constexpr T&& Forward(RemoveReference<T>& v) { return static_cast<T&&>(v); }
// An lvalue int deduces T as int&, so the reference is removed first; otherwise T&& would collapse
// back to int&.
template <class T> constexpr RemoveReference<T>&& Move(T&& v) { return static_cast<RemoveReference<T>&&>(v); }

}  // namespace traits
