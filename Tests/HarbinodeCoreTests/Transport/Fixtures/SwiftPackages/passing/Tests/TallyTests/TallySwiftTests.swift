import Testing
@testable import Tally

@Test func negativeValuesCount() {
    #expect(tally([5, -2]) == 3)
}
