// swift-tools-version:5.9
import PackageDescription

let package = Package(
    name: "Tally",
    targets: [
        .target(name: "Tally"),
        .testTarget(name: "TallyTests", dependencies: ["Tally"]),
    ]
)
