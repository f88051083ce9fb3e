import Testing
@testable import Tally

// Prints the line a user would see, as a test of a program's usage text does, and passes.
@Test func rejectsAnUnknownOption() {
    let message = complaint(about: "--frobnicate")
    print(message ?? "")
    #expect(message == "error: unknown option '--frobnicate'")
}
