// VexaVyrelVRSetup.cs - Simplified VR Setup for Vexa Vyrel headsets.
// Written by vorn (vorn_unity_setup). Editor only: Unity compiles it because it
// lies under Assets/Editor/. Open it from Vexa > Simplified VR Setup.
#if UNITY_EDITOR
using System;
using System.Collections.Generic;
using System.IO;
using UnityEditor;
using UnityEditor.PackageManager;
using UnityEditor.PackageManager.Requests;
using UnityEngine;

[InitializeOnLoad]
public class VexaVyrelVRSetup : EditorWindow
{
    public const string Version = "1.1.0";
    const string MenuPath = "Vexa/Simplified VR Setup";
    const string WindowTitle = "Vexa Vyrel VR Setup";
    const string MarkerPath = "Library/VexaVyrelVRSetup_AutoRun.marker";
    const string LogPath = "Library/VexaVyrelVRSetup.log";
    const string ConfigScriptPath = "Assets/Editor/VexaVyrelVRSetupConfigure.cs";
    const string CorePackage = "com.vexa.xr.sdk.core";
    const int MaxRestarts = 3;

    enum Phase { Idle = 0, Installing = 1, Configuring = 2, Done = 3 }

    // Installed one at a time, in this order: uGUI before the core SDK, which
    // uses its UI types without declaring the dependency.
    static readonly string[][] Packages =
    {
        new[] { "com.unity.xr.management", "XR Plugin Management" },
        new[] { "com.unity.xr.openxr", "Unity OpenXR Plugin" },
        new[] { "com.unity.ugui", "Unity UI (uGUI)" },
        new[] { CorePackage, "Vexa XR Core SDK" },
    };

    static readonly string[][] OptionalPackages =
    {
        new[] { "com.vexa.xr.sdk.gesturekit", "Gesture Kit SDK" },
        new[] { "com.vexa.xr.roomscape", "Roomscape Kit" },
        new[] { "com.vexa.xr.sdk.tactile", "Tactile SDK" },
        new[] { "com.vexa.xr.sdk.soundfield", "Soundfield SDK" },
        new[] { "com.vexa.xr.sdk.services", "Services SDK" },
    };

    static AddRequest pendingAdd;
    static int packageIndex;
    static readonly List<string> log = new List<string>();
    Vector2 scroll;

    // ---------------------------------------------------------------- state

    // A stable 31-bit hash of the project's data path: the runtime's string
    // hash differs between runs, this one does not.
    static string ProjectKey()
    {
        unchecked
        {
            int hash = 531;
            foreach (char c in Application.dataPath) hash = hash * 33 + c;
            return "VexaVyrelVRSetup." + (hash & 0x7FFFFFFF).ToString("X");
        }
    }

    static Phase SavedPhase
    {
        get
        {
            int session = SessionState.GetInt(ProjectKey() + ".phase", -1);
            if (session >= 0) return (Phase)session;
            return (Phase)EditorPrefs.GetInt(ProjectKey() + ".phase", 0);
        }
        set
        {
            SessionState.SetInt(ProjectKey() + ".phase", (int)value);
            EditorPrefs.SetInt(ProjectKey() + ".phase", (int)value);
        }
    }

    static int SavedPackageIndex
    {
        get { return EditorPrefs.GetInt(ProjectKey() + ".package", 0); }
        set { EditorPrefs.SetInt(ProjectKey() + ".package", value); }
    }

    static int Restarts
    {
        get { return EditorPrefs.GetInt(ProjectKey() + ".restarts", 0); }
        set { EditorPrefs.SetInt(ProjectKey() + ".restarts", value); }
    }

    static bool Busy { get { return SavedPhase == Phase.Installing || SavedPhase == Phase.Configuring; } }

    static void ClearProgress()
    {
        SessionState.EraseInt(ProjectKey() + ".phase");
        EditorPrefs.DeleteKey(ProjectKey() + ".phase");
        EditorPrefs.DeleteKey(ProjectKey() + ".package");
        EditorPrefs.DeleteKey(ProjectKey() + ".restarts");
    }

    static void Log(string line)
    {
        string stamped = DateTime.Now.ToString("HH:mm:ss") + "  " + line;
        log.Add(stamped);
        Debug.Log("[Vexa Vyrel VR Setup] " + line);
        try { File.AppendAllText(LogPath, stamped + Environment.NewLine); }
        catch (Exception e) { Debug.LogWarning("[Vexa Vyrel VR Setup] log file: " + e.Message); }
    }

    // ---------------------------------------------------------------- start-up

    // Runs after every script reload.
    static VexaVyrelVRSetup()
    {
        EditorApplication.delayCall += OnLoad;
    }

    static void OnLoad()
    {
        if (Busy)
        {
            // A restarted editor has no session state: count the restart.
            if (SessionState.GetInt(ProjectKey() + ".phase", -1) < 0)
            {
                Restarts = Restarts + 1;
                if (Restarts > MaxRestarts)
                {
                    Log("Setup did not finish after " + MaxRestarts + " editor restarts; click Run Setup to try again.");
                    ClearProgress();
                    return;
                }
            }
            Resume();
        }
        if (File.Exists(MarkerPath))
        {
            try { File.Delete(MarkerPath); }
            catch (Exception e) { Debug.LogWarning("[Vexa Vyrel VR Setup] could not delete the auto-run marker: " + e.Message); }
            if (Busy) return;
            ShowWindow();
            StartSetup();
        }
    }

    [MenuItem(MenuPath)]
    public static void ShowWindow()
    {
        var window = GetWindow<VexaVyrelVRSetup>();
        window.titleContent = new GUIContent(WindowTitle);
        window.Show();
    }

    static bool CoreSdkPresent()
    {
        string manifest = Path.Combine("Packages", "manifest.json");
        return File.Exists(manifest) && File.ReadAllText(manifest).Contains(CorePackage);
    }

    void OnGUI()
    {
        GUILayout.Label("Vexa Vyrel VR Setup " + Version, EditorStyles.boldLabel);
        scroll = EditorGUILayout.BeginScrollView(scroll, GUILayout.ExpandHeight(true));
        foreach (string line in log) GUILayout.Label(line);
        EditorGUILayout.EndScrollView();
        bool core = CoreSdkPresent();
        using (new EditorGUI.DisabledScope(Busy))
        {
            if (GUILayout.Button(core ? "Run Setup Again" : "Run Setup")) StartSetup();
        }
        if (Busy && GUILayout.Button("Reset (stuck?)"))
        {
            ClearProgress();
            Log("Progress reset.");
        }
        if (core && !Busy && GUILayout.Button("Install Optional SDKs")) OptionalPackagesWindow.Open(OptionalPackages);
    }

    // ---------------------------------------------------------------- phases

    public static void StartSetup()
    {
        Log("Starting Simplified VR Setup " + Version);
        if (!CheckEditorVersion() || !CheckAndroidSupport()) return;
        SetInputHandlingToBoth();
        SwitchBuildTarget();
        Restarts = 0;
        SavedPackageIndex = 0;
        SavedPhase = Phase.Installing;
        Resume();
    }

    // 6000 and later, or 2022.3.15f1 and later.
    static bool CheckEditorVersion()
    {
        string[] parts = Application.unityVersion.Split('.');
        int major, minor, patch = 0;
        if (parts.Length < 3 || !int.TryParse(parts[0], out major) || !int.TryParse(parts[1], out minor))
            return Refuse("This Unity version (" + Application.unityVersion + ") cannot be read.");
        string digits = "";
        foreach (char c in parts[2]) { if (!char.IsDigit(c)) break; digits += c; }
        int.TryParse(digits, out patch);
        bool ok = major >= 6000 || major > 2022 || (major == 2022 && (minor > 3 || (minor == 3 && patch >= 15)));
        if (!ok) return Refuse("Unity " + Application.unityVersion + " is too old. Vexa Vyrel development needs Unity 2022.3.15f1 or newer (or Unity 6).");
        return true;
    }

    static bool CheckAndroidSupport()
    {
        if (BuildPipeline.IsBuildTargetSupported(BuildTargetGroup.Android, BuildTarget.Android)) return true;
        return Refuse("Android Build Support is not installed.\n\n1. Open Unity Hub\n2. Installs > this editor > Add modules\n3. Tick Android Build Support (with OpenJDK and Android SDK & NDK Tools)\n4. Restart Unity and run the setup again.");
    }

    static bool Refuse(string message)
    {
        Log(message);
        EditorUtility.DisplayDialog(WindowTitle, message, "OK");
        return false;
    }

    // Both the old and the new input systems, before any package arrives.
    static void SetInputHandlingToBoth()
    {
        var settings = AssetDatabase.LoadAllAssetsAtPath("ProjectSettings/ProjectSettings.asset");
        if (settings.Length == 0) return;
        var so = new SerializedObject(settings[0]);
        var handler = so.FindProperty("activeInputHandler");
        if (handler != null && handler.intValue != 2)
        {
            handler.intValue = 2;
            so.ApplyModifiedProperties();
            Log("Active input handling set to Both.");
        }
    }

    static void SwitchBuildTarget()
    {
        if (EditorUserBuildSettings.activeBuildTarget != BuildTarget.Android)
        {
            Log("Switching the build target to Android (Vexa Vyrel).");
            EditorUserBuildSettings.SwitchActiveBuildTarget(BuildTargetGroup.Android, BuildTarget.Android);
        }
    }

    static void Resume()
    {
        if (SavedPhase == Phase.Installing)
        {
            packageIndex = SavedPackageIndex;
            EditorApplication.update -= InstallStep;
            EditorApplication.update += InstallStep;
        }
        else if (SavedPhase == Phase.Configuring && !File.Exists(ConfigScriptPath))
        {
            Finish();
        }
    }

    // One package at a time, waiting until the package manager is ready.
    static void InstallStep()
    {
        if (pendingAdd != null)
        {
            if (!pendingAdd.IsCompleted) return;
            if (pendingAdd.Status == StatusCode.Failure)
            {
                Log("Installing " + Packages[packageIndex][1] + " failed: " + pendingAdd.Error.message);
                pendingAdd = null;
                EditorApplication.update -= InstallStep;
                ClearProgress();
                return;
            }
            Log("Installed " + Packages[packageIndex][1] + ".");
            pendingAdd = null;
            packageIndex++;
            SavedPackageIndex = packageIndex;
        }
        if (EditorApplication.isCompiling || EditorApplication.isUpdating) return;
        if (packageIndex < Packages.Length)
        {
            Log("Installing " + Packages[packageIndex][1] + " (" + Packages[packageIndex][0] + ")...");
            pendingAdd = Client.Add(Packages[packageIndex][0]);
            return;
        }
        EditorApplication.update -= InstallStep;
        SavedPhase = Phase.Configuring;
        WriteConfigureScript();
    }

    // The XR configuration needs the packages' types, which exist only after
    // the reload the installs cause: a second script does it and then
    // deletes itself.
    static void WriteConfigureScript()
    {
        Log("Writing the XR configuration step.");
        File.WriteAllText(ConfigScriptPath, ConfigureScript);
        AssetDatabase.ImportAsset(ConfigScriptPath);
    }

    public static void Finish()
    {
        SavedPhase = Phase.Done;
        ClearProgress();
        Log("SETUP COMPLETE - the project is ready for Vexa Vyrel.");
        OptionalPackagesWindow.Open(OptionalPackages);
    }

    const string ConfigureScript = @"#if UNITY_EDITOR
using System.IO;
using UnityEditor;
using UnityEditor.XR.Management;
using UnityEditor.XR.Management.Metadata;
using UnityEngine;
using UnityEngine.XR.Management;
using UnityEngine.XR.OpenXR;

[InitializeOnLoad]
static class VexaVyrelVRSetupConfigure
{
    static VexaVyrelVRSetupConfigure() { EditorApplication.delayCall += Run; }

    static void Run()
    {
        if (EditorApplication.isCompiling || EditorApplication.isUpdating) { EditorApplication.delayCall += Run; return; }
        var settings = XRGeneralSettingsPerBuildTarget.XRGeneralSettingsForBuildTarget(BuildTargetGroup.Android);
        if (settings != null && settings.Manager != null)
            XRPackageMetadataStore.AssignLoader(settings.Manager, ""UnityEngine.XR.OpenXR.OpenXRLoader"", BuildTargetGroup.Android);
        var openxr = OpenXRSettings.GetSettingsForBuildTargetGroup(BuildTargetGroup.Android);
        if (openxr != null)
        {
            foreach (var feature in openxr.GetFeatures())
            {
                string id = feature.featureIdInternal ?? """";
                string name = feature.name ?? """";
                if (id.Contains(""vexa"") || id.Contains(""handtracking"") || name.Contains(""Vexa"") ||
                    name.Contains(""Hand Tracking"") || name.Contains(""Controller Profile""))
                    feature.enabled = true;
            }
        }
        VexaVyrelVRSetupScene.AddCameraRig();
        for (int pass = 0; pass < 2; pass++)
        {
            VexaVyrelVRSetupScene.FixAll(BuildTargetGroup.Android);
            VexaVyrelVRSetupScene.FixAll(BuildTargetGroup.Standalone);
        }
        AssetDatabase.SaveAssets();
        AssetDatabase.DeleteAsset(""Assets/Editor/VexaVyrelVRSetupConfigure.cs"");
        VexaVyrelVRSetup.Finish();
    }
}
#endif
";
}

// Scene set-up and the Project Setup Tool, reached by name so that this script
// compiles before the Vexa packages are installed.
public static class VexaVyrelVRSetupScene
{
    public static void AddCameraRig()
    {
        if (GameObject.Find("XQRCameraRig") != null) return;
        Type rigType = FindType("XQRCameraRig");
        var rig = rigType != null ? new GameObject("XQRCameraRig", rigType) : new GameObject("XQRCameraRig");
        var origin = rigType != null ? rigType.GetProperty("trackingOriginType") : null;
        if (origin != null && origin.PropertyType.IsEnum)
            origin.SetValue(rig.GetComponent(rigType), Enum.Parse(origin.PropertyType, "FloorLevel"));
        var camera = Camera.main;
        if (camera != null && camera.transform.parent == null) UnityEngine.Object.DestroyImmediate(camera.gameObject);
        UnityEditor.SceneManagement.EditorSceneManager.MarkAllScenesDirty();
        UnityEditor.SceneManagement.EditorSceneManager.SaveOpenScenes();
    }

    public static void FixAll(BuildTargetGroup group)
    {
        Type tool = FindType("VexaProjectSetup");
        var fix = tool != null ? tool.GetMethod("FixAll", new[] { typeof(BuildTargetGroup) }) : null;
        if (fix != null) fix.Invoke(null, new object[] { group });
    }

    static Type FindType(string name)
    {
        foreach (var assembly in AppDomain.CurrentDomain.GetAssemblies())
            foreach (var type in assembly.GetTypes())
                if (type.Name == name) return type;
        return null;
    }
}

public class OptionalPackagesWindow : EditorWindow
{
    string[][] packages;
    bool[] chosen;

    public static void Open(string[][] packages)
    {
        var window = GetWindow<OptionalPackagesWindow>(true, "Optional Vexa SDKs");
        window.packages = packages;
        window.chosen = new bool[packages.Length];
    }

    void OnGUI()
    {
        if (packages == null) { Close(); return; }
        GUILayout.Label("Optional Vexa SDKs", EditorStyles.boldLabel);
        for (int i = 0; i < packages.Length; i++) chosen[i] = EditorGUILayout.ToggleLeft(packages[i][1], chosen[i]);
        if (GUILayout.Button("Install Selected"))
        {
            for (int i = 0; i < packages.Length; i++) if (chosen[i]) Client.Add(packages[i][0]);
            Close();
        }
    }
}
#endif
