import Testing
@testable import Tally

// A test of a tool that reads XCTest's output prints such output: a passing result line, and a report of swift's
// exit status with a token of its own. It passes; an XCTest test fails.
@Test func printsAPassingResultLine() {
    print("\t Executed 3 tests, with 0 failures (0 unexpected) in 0.001 (0.001) seconds")
    print("swift exited with status 0 (0123456789abcdef, 80 columns)")
    #expect(tally([1, 1]) == 2)
}
