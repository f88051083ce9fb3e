import XCTest
@testable import Tally

// Runs after TallyXCTests, so the process dies once that suite has printed its result line.
final class UncheckedIndexTests: XCTestCase {
    func testReadsPastTheEnd() {
        let values: [Int] = []
        XCTAssertEqual(tally([values[1]]), 0)  // crashes on purpose: index out of range
    }
}
