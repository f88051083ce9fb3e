import Testing
@testable import Tally

@Test func addsEveryValue() {
    #expect(tally([1, 2, 3]) == 6)
}

@Test func expectsTheWrongSum() {
    #expect(tally([2, 2]) == 5)  // fails on purpose
}
